/*
 * Gates routes by the caller's role. A gate first places the administration service in the
 * request's locals; the role lookup takes it from there, asks it for the role and leaves the
 * answer in the locals, so later steps of the same request reuse it. A lookup made before the
 * service is placed yields the plain user role without an error, so the order matters. The caller
 * comes from the authentication middleware, which has to run earlier.
 */
#include "app/middleware/rbac.h"

#include <algorithm>
#include <any>
#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/service/admin_service.h"

namespace middleware {

namespace {

constexpr const char* kAdminServiceKey = "admin_service";
constexpr const char* kUserRoleKey = "user_role";

// "[admin operator]": the roles in list order, separated by single spaces.
std::string roleList(const std::vector<types::UserRole>& roles) {
    std::string out = "[";
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (i) out.push_back(' ');
        out += roles[i];
    }
    out.push_back(']');
    return out;
}

}  // namespace

base::Result<types::UserRole> lookUpUserRole(http::Ctx& c, std::int64_t userID) {
    // The cached role belongs to the request, not to userID: a second call with another id would
    // get the first id's role. The callers in this file pass the authenticated caller's id.
    if (const auto* cached = c.LocalsAs<types::UserRole>(kUserRoleKey)) return *cached;
    const auto* svc = c.LocalsAs<std::shared_ptr<service::AdminService>>(kAdminServiceKey);
    // This fallback is not cached, so a service placed later in the request is still asked.
    if (svc == nullptr || *svc == nullptr) return types::UserRole(types::RoleUser);
    // A failed lookup is not remembered.
    TRY_ASSIGN(types::UserRole role, (*svc)->GetUserRole(c.Context(), userID));
    c.SetLocals(kUserRoleKey, std::any(role));
    return role;
}

types::UserRole getUserRole(http::Ctx& c, std::int64_t userID) {
    auto role = lookUpUserRole(c, userID);
    // A failed lookup counts as an ordinary user.
    return role ? *role : types::UserRole(types::RoleUser);
}

http::Handler RequireRole(std::vector<types::UserRole> roles) {
    // Built before the next line moves `roles` away, and once per gate rather than per refusal.
    std::string refusal = "Insufficient permissions. Required role: one of " + roleList(roles);
    return [roles = std::move(roles), refusal = std::move(refusal)](http::Ctx& c) -> base::Result<void> {
        // A browser's CORS preflight carries no init data, so examining it would end in a 401.
        if (c.Method() == "OPTIONS") return c.Next();
        auto user = GetTelegramUser(c);
        if (!user) return envelope::Refuse(c, 401, "User not authenticated");
        auto role = lookUpUserRole(c, user->ID);
        if (!role) {
            // The server's failure, not the caller's lack of a role: logged,
            // and with the database unreachable answered 503 (otherwise the
            // caller counts as a plain user).
            c.SetOutcome(http::Outcome::Failed);
            envelope::LogFailure("look up the role of " + std::to_string(user->ID), role.error());
            if (role.error().Class() == base::Code::Unavailable)
                return envelope::Refuse(c, 503, envelope::kUnavailableMessage);
            return envelope::Refuse(c, 403, refusal);
        }
        if (std::find(roles.begin(), roles.end(), *role) != roles.end()) return c.Next();
        return envelope::Refuse(c, 403, refusal);
    };
}

void AdminMiddleware(const AdminConfig& config, http::Ctx& c) {
    // The std::any holds the shared_ptr itself, the exact type the lookup asks for; a null one is
    // stored too and the lookup checks for it.
    c.SetLocals(kAdminServiceKey, std::any(config.AdminService));
}

http::Handler WithRoleLookup(AdminConfig config) {
    return [config = std::move(config)](http::Ctx& c) {
        AdminMiddleware(config, c);
        return c.Next();
    };
}

types::UserRole CallerRole(http::Ctx& c) {
    auto user = GetTelegramUser(c);
    if (!user) return types::RoleUser;
    return getUserRole(c, user->ID);
}

bool IsStaff(http::Ctx& c) {
    auto role = CallerRole(c);
    return role == types::RoleAdmin || role == types::RoleOperator;
}

http::Handler WithAdminRoles(AdminConfig config, std::vector<types::UserRole> roles) {
    return [config = std::move(config), gate = RequireRole(std::move(roles))](http::Ctx& c) {
        AdminMiddleware(config, c);
        return gate(c);
    };
}

}  // namespace middleware
