// The players' app: the game itself, a Telegram Mini App served under /app/
// from files built into the program. It talks to the server only through the
// JSON API, with the player's Telegram init data in every request.
#pragma once

#include <string_view>

#include "app/webshared/webshared.h"
#include "platform/http/http.h"

namespace miniapp {

// Where the app is served; GET / leads there.
inline constexpr std::string_view kPath = "/app/";

// The Content-Security-Policy of every answer of the app.
inline constexpr std::string_view kContentSecurityPolicy = webshared::kContentSecurityPolicy;

// Registers GET and HEAD /app and /app/* on the application. Call before the
// request logger, like the console.
void Register(http::App& app);

}  // namespace miniapp
