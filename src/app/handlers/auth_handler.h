// The two auth endpoints: checking init data sent in the body, and reading
// back the caller the authentication middleware stored.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include "platform/base/error.h"
#include "platform/json/json.h"
#include "platform/http/http.h"

namespace handlers {

// The longest init data POST /api/auth/validate parses, in bytes.
inline constexpr std::size_t kMaxInitDataBytes = 8192;

// The body of POST /api/auth/validate.
struct ValidateInitDataRequest {
    std::string InitData;
    static constexpr auto kFields = std::tuple{fields::F("initData", &ValidateInitDataRequest::InitData)};
};

class AuthHandler {
public:
    explicit AuthHandler(std::string botToken) : botToken(std::move(botToken)) {}

    // POST /api/auth/validate: init data in the body, no age limit.
    base::Result<void> Validate(http::Ctx& c);
    // GET /api/auth/me: the caller stored by the authentication middleware.
    base::Result<void> GetMe(http::Ctx& c);

private:
    std::string botToken;
};

std::shared_ptr<AuthHandler> NewAuthHandler(std::string botToken);

}  // namespace handlers
