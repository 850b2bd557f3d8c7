// Roles and the access gates of the staff routes.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/http.h"
#include "app/types/user_role.h"

namespace service {
class AdminService;
}

namespace middleware {

struct AdminConfig {
    std::shared_ptr<service::AdminService> AdminService;
};

// Admits only callers whose role is one of `roles` (OPTIONS passes unexamined).
http::Handler RequireRole(std::vector<types::UserRole> roles);

// Makes config.AdminService available to the role lookup of the request
// ("admin_service"). Used only as the first step of WithAdminRoles.
void AdminMiddleware(const AdminConfig& config, http::Ctx& c);

// The gate: AdminMiddleware, then RequireRole(roles).
http::Handler WithAdminRoles(AdminConfig config, std::vector<types::UserRole> roles);

// The caller's role, looked up at most once per request (cached as
// "user_role"); "user" without the administration service; the lookup's
// error when it fails.
base::Result<types::UserRole> lookUpUserRole(http::Ctx& c, std::int64_t userID);
// The same, with any failure counting as "user".
types::UserRole getUserRole(http::Ctx& c, std::int64_t userID);

// Makes the role lookup available to a route outside the gates (the route's
// handler asks for the role only when it needs it); passes the request on.
http::Handler WithRoleLookup(AdminConfig config);

// The authenticated caller's role by getUserRole; "user" without a caller.
types::UserRole CallerRole(http::Ctx& c);
// True when the caller is an admin or an operator.
bool IsStaff(http::Ctx& c);

}  // namespace middleware
