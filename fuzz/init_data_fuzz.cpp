// Init-data validation on arbitrary text, checked against a reference
// reading of the same text written here (form decoding, data-check string,
// HMAC-SHA-256 with OpenSSL).
//
// The first byte picks the mode:
//   0: the rest is the init data, validated as it is (nearly always a
//      signature failure: exercises parsing and the failure paths);
//   1: the rest is init data without a signature; the correct signature is
//      appended as "&hash=...", so parsing, the user object and auth_date
//      are reached, and the outcome is predicted by the reference;
//   2: the rest goes to mustParseInt64, compared with std::from_chars.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "app/middleware/auth.h"

namespace {

// Signing in HmacHex and validation both use this token. If the two differed, no input of mode 1
// would get past the signature check.
constexpr std::string_view kToken = "123456:FUZZ-bot-token";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Gives -1 for a character that is not a hex digit, so a caller has to test the result before
// doing arithmetic with it.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one key or value: '+' becomes a space and "%41" becomes 'A'. One bad escape
// rejects the whole string, so no partly decoded text gets out.
std::optional<std::string> Unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside the string: "%4" has size 2, so at i = 0 the test 2 >= 2
            // rejects it, while "%41" passes with 2 < 3.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// When either flag is set, the offending pieces are missing from fields. Predict therefore looks
// at both flags before it reads any field.
struct Parsed {
    bool semicolon = false;
    bool badEscape = false;
    Fields fields;
};

// Splits on the raw '&' first and decodes afterwards, so an escaped "%26" stays inside its value.
// Pairs keep their order and duplicates, which First and DataCheck depend on.
Parsed Reference(std::string_view q) {
    Parsed p;
    std::size_t start = 0;
    // The bound is inclusive so that an empty text or a trailing '&' yields one last empty piece.
    // The loop ends because start becomes q.size() + 1 after the final piece.
    while (start <= q.size()) {
        std::size_t amp = q.find('&', start);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view piece = q.substr(start, amp - start);
        start = amp + 1;
        // Looks at the undecoded piece, so "%3B" does not count as a semicolon.
        if (piece.find(';') != std::string_view::npos) {
            p.semicolon = true;
            continue;
        }
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        auto k = Unescape(piece.substr(0, eq));
        // A piece without '=' is a key with an empty value; "a=b=c" splits at the first '=' into
        // "a" and "b=c".
        auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        if (!k || !v) {
            p.badEscape = true;
            continue;
        }
        p.fields.emplace_back(std::move(*k), std::move(*v));
    }
    return p;
}

// The earliest of duplicate keys wins. The pointer refers into f and is valid only while f lives
// unchanged.
const std::string* First(const Fields& f, std::string_view key) {
    for (const auto& [k, v] : f)
        if (k == key) return &v;
    return nullptr;
}

// Two steps: the token is the message of the first HMAC, and its 32-byte result is the key of the
// second. The digits are lowercase, and Predict compares them exactly.
std::string HmacHex(std::string_view token, std::string_view msg) {
    unsigned char secret[32], sig[32];
    unsigned len = 32;
    HMAC(EVP_sha256(), "WebAppData", 10, reinterpret_cast<const unsigned char*>(token.data()), token.size(), secret,
         &len);
    HMAC(EVP_sha256(), secret, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sig, &len);
    std::string hex;
    for (unsigned char b : sig) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// Leaves out each "hash" pair, so appending the signature does not alter the text that was signed.
std::string DataCheck(const Fields& f) {
    std::vector<std::string> lines;
    for (const auto& [k, v] : f)
        if (k != "hash") lines.push_back(k + "=" + v);
    // Orders whole lines, not keys: "a-b=1" sorts before "a=1" because '-' is less than '=',
    // although the key "a" alone would come first.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// strconv.ParseInt(s, 10, 64) or 0: an optional sign, then decimal digits only.
std::int64_t RefInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    // std::from_chars takes a leading '-' but no '+', so only the minus is put back. Parsing it
    // together with the digits lets "-9223372036854775808" through, while the same digits without
    // the sign overflow and give 0.
    std::string num = (neg ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) return 0;
    return v;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

void CheckFailureText(const std::string& msg) {
    FUZZ_CHECK(StartsWith(msg, "failed to parse init data: ") || msg == "missing hash in init data" ||
               msg == "hash verification failed" || StartsWith(msg, "failed to parse user data: ") ||
               StartsWith(msg, "line feed in init data field "));
}

// The tests run in the order of precedence expected from the validator: a text with both a
// semicolon and a bad escape must report the semicolon, wherever each stands.
void Predict(const std::string& initData, bool checkSuccess) {
    Parsed ref = Reference(initData);
    auto got = middleware::ValidateTelegramInitData(initData, kToken);
    if (ref.semicolon) {
        FUZZ_CHECK(!got);
        FUZZ_CHECK(got.error().message == "failed to parse init data: invalid semicolon separator in query");
        return;
    }
    if (ref.badEscape) {
        FUZZ_CHECK(!got);
        FUZZ_CHECK(StartsWith(got.error().message, "failed to parse init data: invalid URL escape "));
        return;
    }
    // A line feed in any decoded key or value makes the data invalid, signed or not.
    for (const auto& [k, v] : ref.fields)
        if (k.find('\n') != std::string::npos || v.find('\n') != std::string::npos) {
            FUZZ_CHECK(!got);
            FUZZ_CHECK(StartsWith(got.error().message, "line feed in init data field "));
            return;
        }
    const std::string* hash = First(ref.fields, "hash");
    if (hash == nullptr || hash->empty()) {
        FUZZ_CHECK(!got);
        FUZZ_CHECK(got.error().message == "missing hash in init data");
        return;
    }
    if (*hash != HmacHex(kToken, DataCheck(ref.fields))) {
        FUZZ_CHECK(!got);
        FUZZ_CHECK(got.error().message == "hash verification failed");
        return;
    }
    if (!got) {
        // Only the user object may still fail, and only when there is one.
        const std::string* user = First(ref.fields, "user");
        FUZZ_CHECK(user != nullptr && !user->empty());
        FUZZ_CHECK(StartsWith(got.error().message, "failed to parse user data: "));
        return;
    }
    FUZZ_CHECK(checkSuccess);
    FUZZ_CHECK(got->Hash == *hash);
    const std::string* authDate = First(ref.fields, "auth_date");
    // A missing auth_date and one that RefInt cannot read both have to come out as 0, not as a
    // failure.
    FUZZ_CHECK(got->AuthDate == (authDate ? RefInt(*authDate) : 0));
    const std::string* user = First(ref.fields, "user");
    if (user == nullptr || user->empty()) {
        FUZZ_CHECK(got->ID == 0 && got->FirstName.empty() && got->LastName.empty() && got->Username.empty() &&
                   got->PhotoURL.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no mode to pick, and size - 1 would wrap around.
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto got = middleware::ValidateTelegramInitData(rest, kToken);
            if (!got) CheckFailureText(got.error().message);
            Predict(rest, true);
            break;
        }
        case 1: {
            Parsed ref = Reference(rest);
            // If rest already holds a "hash" field, First finds that one before the appended
            // signature, and Predict then expects a missing hash or a failed verification.
            std::string signed_ = rest + "&hash=" + HmacHex(kToken, DataCheck(ref.fields));
            Predict(signed_, true);
            break;
        }
        case 2: FUZZ_CHECK(middleware::mustParseInt64(rest) == RefInt(rest)); break;
    }
    return 0;
}
