/*
 * Fills a sign input from plain values and passes it to the application's signing function, so
 * tests hold no signing logic of their own.
 */
#include "support/signing.h"

#include <chrono>

#include "app/middleware/sign.h"

namespace testsupport {

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string InitData(std::string_view botToken, std::int64_t id, std::string firstName,
                     std::optional<std::int64_t> authDate, std::string username) {
    middleware::SignInput in;
    in.ID = id;
    in.FirstName = std::move(firstName);
    if (!username.empty()) in.Username = std::move(username);
    // Only an unset date means now; an explicit 0 is kept.
    in.AuthDate = authDate ? *authDate : UnixNow();
    return middleware::SignInitData(botToken, in);
}

}  // namespace testsupport
