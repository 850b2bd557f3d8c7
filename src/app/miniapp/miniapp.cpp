/*
 * Mounts the built-in game files as a page at /app.
 */
#include "app/miniapp/miniapp.h"

#include "app/miniapp/assets.h"

namespace miniapp {

void Register(http::App& app) { webshared::RegisterPage(app, "/app", Assets()); }

}  // namespace miniapp
