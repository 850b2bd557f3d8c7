/*
 * Gives each Telegram caller a users row before the rest of the request runs. The handler takes
 * the caller left by the authentication step, passes it to one shared provisioner and then
 * continues the chain. A mutex-guarded map from id to future decides who inserts: the request that
 * adds the entry does the work, and the others wait on its future. Requests without a caller skip
 * this step.
 */
#include "app/middleware/provision.h"

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"
#include "app/service/user_service.h"

namespace middleware {

namespace {

// Init data holds an absent name as empty text; the row stores it as no value.
std::optional<std::string> given(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// The ids this process has provisioned, or is provisioning right now.
class provisioner {
public:
    explicit provisioner(std::shared_ptr<service::UserService> users) : users_(std::move(users)) {}

    void ensure(const core::Context& ctx, const TelegramUserData& caller) {
        std::shared_future<bool> done;
        std::promise<bool> mine;
        bool first = false;
        {
            // Look-up and insertion share one lock, so two requests can't both become first.
            // EnsureUser runs after the lock is released, so other ids aren't held up by it.
            std::lock_guard lock(mu_);
            auto it = seen_.find(caller.ID);
            if (it == seen_.end()) {
                done = mine.get_future().share();
                seen_.emplace(caller.ID, done);
                first = true;
            } else {
                done = it->second;
            }
        }
        if (!first) {
            done.wait();  // another request is inserting this id's row; use it once it is there
            return;
        }

        models::User u;
        u.TelegramID = caller.ID;
        u.Username = given(caller.Username);
        u.FirstName = given(caller.FirstName);
        u.LastName = given(caller.LastName);
        auto r = users_->EnsureUser(ctx, u);
        if (!r) {
            handlers::LogFailure("create user " + std::to_string(caller.ID), r.error());
            std::lock_guard lock(mu_);
            // Erased before the promise is set, so a woken waiter's id is already free for another
            // try.
            seen_.erase(caller.ID);  // the next request of this id tries again
        }
        mine.set_value(static_cast<bool>(r));
    }

private:
    std::shared_ptr<service::UserService> users_;
    std::mutex mu_;
    std::unordered_map<std::int64_t, std::shared_future<bool>> seen_;
};

}  // namespace

http::Handler ProvisionUsers(std::shared_ptr<service::UserService> userService) {
    // The returned handler shares this one object across requests, which is what makes the map
    // process-wide.
    auto p = std::make_shared<provisioner>(std::move(userService));
    return [p](http::Ctx& c) -> core::Result<void> {
        if (auto caller = GetTelegramUser(c)) p->ensure(c.Context(), *caller);
        return c.Next();
    };
}

}  // namespace middleware
