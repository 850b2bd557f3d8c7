// Producing signed Telegram init data: the same signature the validator
// checks, for the signing tool, tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace middleware {

struct SignInput {
    std::int64_t ID = 0;
    std::optional<std::string> FirstName;
    std::optional<std::string> LastName;
    std::optional<std::string> Username;
    std::optional<std::string> LanguageCode;  // the user's "language_code" ("en", "ru")
    std::int64_t AuthDate = 0;
    // Further fields (decoded key and value), signed and sent after the user.
    std::vector<std::pair<std::string, std::string>> Extra;
    // When false the "user" field is left out altogether.
    bool WithUser = true;
};

// "key=value" lines of every (decoded) field but "hash", sorted by bytes
// and joined with "\n".
std::string DataCheckString(const std::vector<std::pair<std::string, std::string>>& fields);

// HMAC-SHA-256("WebAppData", botToken): the key that signs one bot's init data.
using InitDataKey = std::array<unsigned char, 32>;
InitDataKey InitDataSecretKey(std::string_view botToken);

// 64 lower-case hex digits: HMAC-SHA-256 over `dataCheckString` keyed with
// InitDataSecretKey(botToken).
std::string InitDataSignature(std::string_view botToken, std::string_view dataCheckString);
// The same with the key derived beforehand (once per bot, not per request).
std::string InitDataSignature(const InitDataKey& key, std::string_view dataCheckString);

// Form encoding of one key or value (space as "+", unreserved bytes kept,
// everything else as %XX).
std::string QueryEscape(std::string_view s);

// Init data "auth_date=...&user=...&<extra>&hash=..." that the validator
// accepts for `botToken`.
std::string SignInitData(std::string_view botToken, const SignInput& in);

// Signs arbitrary decoded fields in the given order and appends "&hash=...".
std::string SignFields(std::string_view botToken, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace middleware
