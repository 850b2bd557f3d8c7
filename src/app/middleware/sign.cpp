/*
 * Produces signed Telegram init data and the signature it carries. Decoded fields become sorted
 * "key=value" lines, which are signed with a key that is itself an HMAC over the bot token; the
 * same fields are then form-encoded in their given order and the hash is appended. The signature
 * covers the decoded text, so escaping has no influence on it. The fetched digest is shared by the
 * whole process, while each thread hashes in a context of its own.
 */
#include "app/middleware/sign.h"
#include "platform/base/text.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/json/json.h"

namespace middleware {

namespace {

constexpr std::string_view kWebAppDataKey = "WebAppData";

// SHA-256 fetched once: the one-shot HMAC() looks the algorithms up by name
// on every call, which costs more than hashing a short message.
const EVP_MD* sha256() {
    // Initialisation of a function-local static is thread-safe, so concurrent first calls fetch
    // once; the digest is kept until the process ends.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// HMAC-SHA-256 (RFC 2104) over the fetched digest, with a digest context
// kept per thread.
void hmacSHA256(std::string_view key, std::string_view msg, unsigned char out[32]) {
    constexpr std::size_t kBlock = 64;
    // Reused from call to call: each DigestInit below starts the context afresh, and the thread's
    // exit frees it.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const EVP_MD* md = sha256();
    unsigned char k[kBlock] = {};
    // A key longer than a block is replaced by its digest, a shorter one keeps the zeros of `k` as
    // padding. A 100-byte key becomes 32 digest bytes and 32 zeros.
    if (key.size() > kBlock) {
        EVP_DigestInit_ex2(ctx.get(), md, nullptr);
        EVP_DigestUpdate(ctx.get(), key.data(), key.size());
        EVP_DigestFinal_ex(ctx.get(), k, nullptr);
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    unsigned char inner[32];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    EVP_DigestInit_ex2(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), pad, kBlock);
    EVP_DigestUpdate(ctx.get(), msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx.get(), inner, nullptr);
    // The outer pad is derived from `k` again, not from the inner pad, so `k` must stay unchanged
    // until here.
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
    EVP_DigestInit_ex2(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), pad, kBlock);
    EVP_DigestUpdate(ctx.get(), inner, sizeof inner);
    EVP_DigestFinal_ex(ctx.get(), out, nullptr);
    // Both buffers reveal the key. OPENSSL_cleanse is used because a plain memset just before the
    // return may be optimised away.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
}

bool unreserved(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
           ch == '.' || ch == '~';
}

}  // namespace

std::string DataCheckString(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> lines;
    lines.reserve(fields.size());
    for (const auto& [k, v] : fields)
        if (k != "hash") lines.push_back(k + "=" + v);
    // Sorting makes the result independent of the order of `fields`: user=2, auth_date=1 gives
    // "auth_date=1\nuser=2". Repeated keys keep a line each.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

InitDataKey InitDataSecretKey(std::string_view botToken) {
    InitDataKey key;
    // The constant is the HMAC key and the token is the message; swapping them gives a different
    // key and signatures that do not match.
    hmacSHA256(kWebAppDataKey, botToken, key.data());
    return key;
}

std::string InitDataSignature(std::string_view botToken, std::string_view dataCheckString) {
    InitDataKey key = InitDataSecretKey(botToken);
    std::string sig = InitDataSignature(key, dataCheckString);
    OPENSSL_cleanse(key.data(), key.size());
    return sig;
}

std::string InitDataSignature(const InitDataKey& key, std::string_view dataCheckString) {
    unsigned char sig[32];
    hmacSHA256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), dataCheckString, sig);
    return base::Hex(sig, sizeof sig);
}

std::string QueryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) {
        if (unreserved(ch)) {
            out.push_back(static_cast<char>(ch));
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high half of the byte comes first: "/" is 0x2F and becomes "%2F". `ch` is
            // unsigned, so bytes from 0x80 up also give an index of 0 to 15.
            out.push_back(base::kHexUpper[ch >> 4]);
            out.push_back(base::kHexUpper[ch & 0x0f]);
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
    // Without fields the result is the hash alone, with no leading "&".
    if (!out.empty()) out.push_back('&');
    out += "hash=" + InitDataSignature(botToken, DataCheckString(fields));
    return out;
}

std::string SignInitData(std::string_view botToken, const SignInput& in) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back("auth_date", std::to_string(in.AuthDate));
    if (in.WithUser) {
        std::string user = "{\"id\":" + std::to_string(in.ID);
        // Appends a member with its leading comma, which is valid because "id" is already written.
        // An absent value is skipped, while an empty one is written as "".
        auto member = [&](std::string_view key, const std::optional<std::string>& v) {
            if (!v) return;
            user += ",\"";
            user += key;
            user += "\":";
            json::WriteString(user, *v);
        };
        member("first_name", in.FirstName);
        member("last_name", in.LastName);
        member("username", in.Username);
        member("language_code", in.LanguageCode);
        user.push_back('}');
        fields.emplace_back("user", std::move(user));
    }
    for (const auto& f : in.Extra) fields.push_back(f);
    return SignFields(botToken, fields);
}

}  // namespace middleware
