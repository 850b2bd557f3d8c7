// Serving a single-page web application built into the binary (the staff
// console, the players' app): its own files under its folder, and beside them
// the libraries and modules both pages share, under vendor/ and shared/.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/http/files.h"
#include "platform/http/http.h"

namespace webshared {

// The Content-Security-Policy of every answer of these pages: scripts,
// styles and requests from this server only, no inline code, framing only by
// Telegram's web clients.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self' https://web.telegram.org https://webk.telegram.org https://webz.telegram.org";

// Registers GET and HEAD `folder` and `folder`/* (folder like "/console"):
// index.html for the folder itself, the page's own files by name, and
// vendor/* and shared/* from the shared files. Every answer carries the
// security headers, including a 404. Call before the request logger so
// that file requests are not logged and get no CORS headers.
void RegisterPage(http::App& app, const std::string& folder, std::span<const http::EmbeddedFile> own);

}  // namespace webshared
