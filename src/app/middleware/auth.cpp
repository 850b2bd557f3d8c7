#include "app/middleware/auth.h"
#include "platform/base/text.h"

#include <openssl/crypto.h>

#include <any>
#include <utility>
#include <vector>

#include "platform/base/parse.h"
#include "platform/json/direct.h"
#include "app/envelope/envelope.h"
#include "app/middleware/sign.h"

namespace middleware {

namespace {

// The members of Telegram's user object that the caller record takes.
struct initDataUser {
    // Stays 0 when the JSON decodes without setting an id.
    std::int64_t ID = 0;
    std::string FirstName;
    std::string LastName;
    std::string Username;
    std::string PhotoURL;
    static constexpr auto kFields = std::tuple{
        fields::F("id", &initDataUser::ID), fields::F("first_name", &initDataUser::FirstName),
        fields::F("last_name", &initDataUser::LastName), fields::F("username", &initDataUser::Username),
        fields::F("photo_url", &initDataUser::PhotoURL)};
};

// Returns the value of one hex digit in either case, or -1 for any other character; callers must
// test for -1 before shifting the result.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The offending escape written as a double-quoted literal: printable ASCII
// as is, '"' and '\' escaped, other bytes as \xNN unless they form valid
// UTF-8.
std::string quoteEscape(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto ch = static_cast<unsigned char>(s[i]);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(ch));
            ++i;
        } else if (ch >= 0x20 && ch < 0x7f) {
            out.push_back(static_cast<char>(ch));
            ++i;
        } else {
            // A complete multi-byte UTF-8 sequence stays as it is.
            std::size_t n = ch >= 0xf0 && ch < 0xf5 ? 4 : ch >= 0xe0 ? 3 : ch >= 0xc2 && ch < 0xe0 ? 2 : 0;
            bool ok = n > 0 && i + n <= s.size();
            for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (ok) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
            switch (ch) {
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                default:
                    out += "\\x";
                    out.push_back(base::kHexLower[ch >> 4]);
                    out.push_back(base::kHexLower[ch & 0x0f]);
            }
            ++i;
        }
    }
    out.push_back('"');
    return out;
}

// Decodes one form-encoded key or value: "+" is a space, %XX a byte.
base::Result<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '%') {
            if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
                std::string_view bad = s.substr(i, 3);
                return base::Fail("invalid URL escape " + quoteEscape(bad));
            }
            out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
            i += 2;
        } else if (ch == '+') {
            out.push_back(' ');
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Every (key, value) occurrence in order. The whole text is examined; a
// piece with ";" makes the error the semicolon error, otherwise the first
// escape error counts.
base::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<base::Error> err;
    bool semicolon = false;
    while (!query.empty()) {
        std::string_view piece = query;
        if (auto amp = query.find('&'); amp != std::string_view::npos) {
            piece = query.substr(0, amp);
            query.remove_prefix(amp + 1);
        } else {
            query = {};
        }
        if (piece.find(';') != std::string_view::npos) {
            semicolon = true;
            continue;
        }
        if (piece.empty()) continue;
        std::string_view rawKey = piece, rawValue;
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            rawKey = piece.substr(0, eq);
            rawValue = piece.substr(eq + 1);
        }
        auto key = queryUnescape(rawKey);
        if (!key) {
            if (!err) err = std::move(key.error());
            continue;
        }
        auto value = queryUnescape(rawValue);
        if (!value) {
            if (!err) err = std::move(value.error());
            continue;
        }
        fields.emplace_back(std::move(*key), std::move(*value));
    }
    if (semicolon) return base::Fail("invalid semicolon separator in query");
    if (err) return base::Fail(std::move(*err));
    return fields;
}

// With duplicate keys the earliest one wins. The pointer refers into fields and is valid only
// while that vector is alive and unchanged; null means the key is absent, as opposed to present
// but empty.
const std::string* firstValue(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key) {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

// The data-check string joins its lines with line feeds, so a line feed
// inside a key or value could move text from one field to another without
// changing the signature (folding "user" into a field that sorts before it).
// Telegram never sends one; such init data is refused.
base::Result<void> checkNoLineFeed(const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [k, v] : fields)
        if (k.find('\n') != std::string::npos || v.find('\n') != std::string::npos)
            return base::Fail("line feed in init data field " + quoteEscape(k));
    return {};
}

// A validated caller, and whether the init data carried a user object.
struct validated {
    TelegramUserData user;
    bool hasUser = false;
};

// Validation against the derived key; the middleware derives it once.
base::Result<validated> validateInitData(std::string_view initData, const InitDataKey& key) {
    auto fields = parseQuery(initData);
    if (!fields) return base::Fail(base::Wrap("failed to parse init data", std::move(fields.error())));
    if (auto r = checkNoLineFeed(*fields); !r) return base::Fail(std::move(r.error()));

    const std::string* hash = firstValue(*fields, "hash");
    if (hash == nullptr || hash->empty()) return base::Fail("missing hash in init data");

    std::string expected = InitDataSignature(key, DataCheckString(*fields));
    if (expected.size() != hash->size() || CRYPTO_memcmp(expected.data(), hash->data(), expected.size()) != 0)
        return base::Fail("hash verification failed");

    validated v;
    TelegramUserData& out = v.user;
    out.Hash = *hash;
    if (const std::string* authDate = firstValue(*fields, "auth_date")) out.AuthDate = mustParseInt64(*authDate);

    if (const std::string* user = firstValue(*fields, "user"); user != nullptr && !user->empty()) {
        auto u = json::DecodeDirect<initDataUser>(*user);
        if (!u) return base::Fail(base::Wrap("failed to parse user data", std::move(u.error())));
        v.hasUser = true;
        out.ID = u->ID;
        out.FirstName = std::move(u->FirstName);
        out.LastName = std::move(u->LastName);
        out.Username = std::move(u->Username);
        out.PhotoURL = std::move(u->PhotoURL);
    }
    return v;
}

// The middleware serves only callers who are a Telegram user: init data
// without one (which POST /api/auth/validate still accepts) names nobody.
base::Result<void> requireUser(const validated& v) {
    if (!v.hasUser) return base::Fail("missing user in init data");
    if (v.user.ID <= 0) return base::Fail("user id is not a positive number");
    return {};
}

}  // namespace

std::int64_t mustParseInt64(std::string_view s) { return base::ParseInt64(s).value_or(0); }

base::Result<TelegramUserData> ValidateTelegramInitData(std::string_view initData, std::string_view botToken) {
    InitDataKey key = InitDataSecretKey(botToken);
    auto v = validateInitData(initData, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!v) return base::Fail(std::move(v.error()));
    return std::move(v->user);
}

std::string_view RequestInitData(const http::Ctx& c) {
    if (std::string_view header = c.Get(kInitDataHeader); !header.empty()) return header;
    std::string_view auth = c.Get(kAuthorizationHeader);
    if (auth.size() <= kInitDataScheme.size() || auth[kInitDataScheme.size()] != ' ' ||
        !base::EqualFoldAscii(auth.substr(0, kInitDataScheme.size()), kInitDataScheme))
        return {};
    return auth.substr(kInitDataScheme.size() + 1);
}

http::Handler AuthMiddleware(AuthConfig config) {
    // Uses the wall clock because auth_date counts seconds since the Unix epoch; the other
    // overload lets the caller supply the time.
    return AuthMiddleware(std::move(config), [] { return std::chrono::system_clock::now(); });
}

http::Handler AuthMiddleware(AuthConfig config, Clock now) {
    // Only hashing and parsing of headers: marked as a header check, so it
    // runs on the I/O thread as soon as the headers are in, before the body.
    // The bot's signing key is derived once here, not on every request.
    auto check = [key = InitDataSecretKey(config.BotToken), maxAge = config.MaxAge,
                  now = std::move(now)](http::Ctx& c) -> base::Result<void> {
        if (c.Method() == "OPTIONS") return c.Next();

        std::string_view initData = RequestInitData(c);
        if (initData.empty()) return envelope::Refuse(c, 401, "Missing Telegram init data");

        auto v = validateInitData(initData, key);
        base::Result<void> valid = v ? requireUser(*v) : base::Fail(std::move(v.error()));
        if (!valid) return envelope::Refuse(c, 401, "Invalid Telegram init data: " + valid.error().message);
        TelegramUserData& user = v->user;

        // Age to the nanosecond, in 128 bits so that no auth_date overflows.
        auto nowNs = static_cast<__int128>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
        __int128 age = nowNs - static_cast<__int128>(user.AuthDate) * 1'000'000'000;
        if (age > static_cast<__int128>(std::chrono::nanoseconds(maxAge).count()))
            return envelope::Refuse(c, 401, "Auth data expired");

        c.SetLocals(kTelegramUserKey, std::any(std::move(user)));
        return c.Next();
    };
    return http::HeaderCheck(std::move(check));
}

std::optional<TelegramUserData> GetTelegramUser(const http::Ctx& c) {
    // Returns a copy, so handlers can keep it independently of the request's locals; nullopt means
    // no caller was stored.
    if (const auto* u = c.LocalsAs<TelegramUserData>(kTelegramUserKey)) return *u;
    return std::nullopt;
}

}  // namespace middleware
