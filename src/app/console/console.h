// The staff console: a single-page web application served under /console/
// from files built into the program. It talks to the server only through
// the JSON API, with the caller's Telegram init data in every request.
#pragma once

#include <string_view>

#include "app/webshared/webshared.h"
#include "platform/http/http.h"

namespace console {

// The Content-Security-Policy of every console answer (that of every page
// built into the program).
inline constexpr std::string_view kContentSecurityPolicy = webshared::kContentSecurityPolicy;

// Registers GET and HEAD /console and /console/* on the application. Call
// before the request logger so the page's file requests are not logged and
// get no CORS headers (the API requests the page makes are logged as usual).
void Register(http::App& app);

}  // namespace console
