/*
 * Builds a URL-encoded query string from key/value fields and ends it with a hash keyed by the bot
 * token. SignInitData assembles the fields and SignFields escapes them for output, but the hash is
 * computed over the raw, unescaped values. A reader of the query must therefore decode it before
 * recomputing the hash.
 */
#include "middleware/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/json.h"

namespace middleware {

namespace {

constexpr std::string_view kWebAppDataKey = "WebAppData";

void hmacSHA256(std::string_view key, std::string_view msg, unsigned char out[32]) {
    unsigned int len = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), out, &len);
}

bool unreserved(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.' || ch == '~';
}

}  // namespace

std::string DataCheckString(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> lines;
    lines.reserve(fields.size());
    for (const auto& [k, v] : fields)
        if (k != "hash") lines.push_back(k + "=" + v);
    // Whole lines are sorted, not keys, so the input order doesn't affect the hash. The '=' takes
    // part in the comparison: "a-b=1" sorts before "a=1" because '-' is below '='.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

std::string InitDataSignature(std::string_view botToken, std::string_view dataCheckString) {
    unsigned char secret[32];
    // The constant is the key and the token is the message; swapping them changes every signature.
    // The digest then keys the second HMAC.
    hmacSHA256(kWebAppDataKey, botToken, secret);
    unsigned char sig[32];
    // The size is passed explicitly because the raw digest may contain zero bytes.
    hmacSHA256(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret), dataCheckString, sig);
    OPENSSL_cleanse(secret, sizeof secret);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kHex[sig[i] >> 4];
        hex[2 * i + 1] = kHex[sig[i] & 0x0f];
    }
    return hex;
}

std::string QueryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) {
        if (unreserved(ch)) {
            out.push_back(static_cast<char>(ch));
        } else if (ch == ' ') {
            // A space becomes '+', so a literal plus must take the branch below and come out as
            // "%2B".
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[ch >> 4]);
            out.push_back(kHex[ch & 0x0f]);
        }
    }
    return out;
}

std::string SignFields(std::string_view botToken, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out.push_back('&');
        out += QueryEscape(k);
        out.push_back('=');
        out += QueryEscape(v);
    }
    if (!out.empty()) out.push_back('&');
    out += "hash=" + InitDataSignature(botToken, DataCheckString(fields));
    return out;
}

std::string SignInitData(std::string_view botToken, const SignInput& in) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("auth_date", std::to_string(in.AuthDate));
    if (in.WithUser) {
        // The JSON text is itself a signed value, so changing its member order or spacing changes
        // the hash.
        std::string user = "{\"id\":" + std::to_string(in.ID);
        auto member = [&](std::string_view key, const std::optional<std::string>& v) {
            // An absent value drops the member, while an empty string is still written as "".
            if (!v) return;
            user += ",\"";
            user += key;
            user += "\":";
            json::WriteString(user, *v);
        };
        member("first_name", in.FirstName);
        member("last_name", in.LastName);
        member("username", in.Username);
        user.push_back('}');
        fields.emplace_back("user", std::move(user));
    }
    for (const auto& f : in.Extra) fields.push_back(f);
    return SignFields(botToken, fields);
}

}  // namespace middleware
