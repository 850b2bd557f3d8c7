/*
 * Serves the embedded console files under /console through webshared's page registration.
 */
#include "app/console/console.h"

#include "app/console/assets.h"

namespace console {

void Register(http::App& app) { webshared::RegisterPage(app, "/console", Assets()); }

}  // namespace console
