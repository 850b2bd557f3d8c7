// Telegram init-data validation and the authentication middleware.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/http/http.h"

namespace middleware {

// The validated caller.
struct TelegramUserData {
    std::int64_t ID = 0;
    std::string FirstName;
    std::string LastName;
    std::string Username;
    std::string PhotoURL;
    std::int64_t AuthDate = 0;
    std::string Hash;
    static constexpr auto kFields = std::tuple{fields::F("id", &TelegramUserData::ID),
                                               fields::F("first_name", &TelegramUserData::FirstName),
                                               fields::F("last_name", &TelegramUserData::LastName, fields::kOmitEmpty),
                                               fields::F("username", &TelegramUserData::Username, fields::kOmitEmpty),
                                               fields::F("photo_url", &TelegramUserData::PhotoURL, fields::kOmitEmpty),
                                               fields::F("auth_date", &TelegramUserData::AuthDate),
                                               fields::F("hash", &TelegramUserData::Hash)};
};

struct AuthConfig {
    std::string BotToken;
    std::chrono::seconds MaxAge{300};  // init data older than this is refused
};

// Verifies the signature of `initData` with the bot token and returns the
// caller. A key or value holding a line feed (raw or percent-encoded) makes
// the init data invalid; init data without a user succeeds with ID 0.
base::Result<TelegramUserData> ValidateTelegramInitData(std::string_view initData, std::string_view botToken);

// `s` as a signed decimal 64-bit integer, or 0 when empty or unparsable.
std::int64_t mustParseInt64(std::string_view s);

// The init-data header, the default longest accepted age of init data and
// the request-local key of the caller.
inline constexpr const char* kInitDataHeader = "X-Telegram-WebApp-Init-Data";
// The other way to send it, Telegram Mini Apps' convention: "Authorization: tma <init data>".
inline constexpr const char* kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kInitDataScheme = "tma";
inline constexpr std::chrono::seconds kMaxInitDataAge{300};
inline constexpr const char* kTelegramUserKey = "telegram_user";

// The wall clock the middleware measures the age of init data against.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The init data a request carries: "X-Telegram-WebApp-Init-Data" when it is
// present and not empty, otherwise what follows "tma " (scheme in any letter
// case, one space) in "Authorization"; empty when neither holds any.
std::string_view RequestInitData(const http::Ctx& c);

// Refuses requests without fresh, valid init data (RequestInitData) that
// names a user with a positive id; stores the caller as the request-local
// value "telegram_user".
http::Handler AuthMiddleware(AuthConfig config);
// The same with its own clock (tests).
http::Handler AuthMiddleware(AuthConfig config, Clock now);

// The caller stored by AuthMiddleware, if the request has one.
std::optional<TelegramUserData> GetTelegramUser(const http::Ctx& c);

}  // namespace middleware
