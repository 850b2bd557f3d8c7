#include "app/middleware/provision.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"
#include "app/service/user_service.h"
#include "platform/coro/single_flight.h"

namespace middleware {

namespace {

// Init data holds an absent name as empty text; the row stores it as no value.
std::optional<std::string> given(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The ids this process has provisioned. Overlapping first requests of one
// id share one insert: the first makes it, the others wait for its outcome,
// suspended (their I/O threads serve other requests meanwhile).
class provisioner {
public:
    explicit provisioner(std::shared_ptr<service::UserService> users) : users_(std::move(users)) {}

    void ensure(const base::Context& ctx, const TelegramUserData& caller) {
        if (known(caller.ID)) return;
        inserts_.Do(caller.ID, [&] {
            // Provisioned by a run that ended between the look-up and this one.
            if (known(caller.ID)) return true;
            models::User u;
            u.TelegramID = caller.ID;
            u.Username = given(caller.Username);
            u.FirstName = given(caller.FirstName);
            u.LastName = given(caller.LastName);
            auto r = users_->EnsureUser(ctx, u);
            if (!r) {
                // Not remembered: the next request of this id tries again.
                envelope::LogFailure("create user " + std::to_string(caller.ID), r.error());
                return false;
            }
            std::lock_guard lock(mu_);
            seen_.insert(caller.ID);
            return true;
        });
    }

private:
    bool known(std::int64_t id) {
        std::lock_guard lock(mu_);
        return seen_.contains(id);
    }

    std::shared_ptr<service::UserService> users_;
    std::mutex mu_;  // guards seen_ alone, never held across a wait
    std::unordered_set<std::int64_t> seen_;
    coro::SingleFlight<std::int64_t, bool> inserts_;
};

}  // namespace

http::Handler ProvisionUsers(std::shared_ptr<service::UserService> userService) {
    auto p = std::make_shared<provisioner>(std::move(userService));
    return [p](http::Ctx& c) -> base::Result<void> {
        if (auto caller = GetTelegramUser(c)) p->ensure(c.Context(), *caller);
        return c.Next();
    };
}

}  // namespace middleware
