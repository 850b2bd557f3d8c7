// The shop and user routes mounted on the paths the server uses, over the
// real services and a fresh database. The caller is set by a tiny
// middleware from the test header "X-Test-User" (no header: no caller).
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "app/handlers/reward_handler.h"
#include "app/handlers/user_handler.h"
#include "platform/http/http.h"
#include "app/middleware/auth.h"
#include "support/shop_test_support.h"
#include "support/envelope.h"

namespace shoptest {

using Answer = testsupport::Envelope;

// Google Test builds a new fixture object for each test, so rows and routes do not carry over from
// one test to the next.
class ShopApp : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = Open(testsupport::FreshDatabase());
        app_ = std::make_unique<http::App>();
        auto rewardHandler = handlers::NewRewardHandler(s_.rewardService);
        auto userHandler = handlers::NewUserHandler(s_.userService);
        // Adapts a handler's member function to a route callback. The closure keeps its own copy
        // of the handler pointer, since the local variables end with SetUp. The call is written
        // (*h).*op because standard smart pointers have no ->* operator.
        auto bind = [](auto h, auto op) { return [h, op](http::Ctx& c) { return ((*h).*op)(c); }; };
        using handlers::RewardHandler;
        using handlers::UserHandler;

        // Covers every route below, including those under /admin, which add no role check here. A
        // request without the header still goes on, so the handlers themselves meet the case of no
        // caller.
        auto api = app_->Group("/api", {[](http::Ctx& c) -> core::Result<void> {
                                   if (c.HasHeader("X-Test-User")) {
                                       middleware::TelegramUserData u;
                                       // stoll throws on text that is not a number; call() writes
                                       // the header with to_string, so "7" becomes ID 7.
                                       u.ID = std::stoll(std::string(c.Get("X-Test-User")));
                                       u.FirstName = "Tester";
                                       // The any holds exactly a TelegramUserData, and a reader
                                       // must cast to that same type.
                                       c.SetLocals(middleware::kTelegramUserKey, std::any(u));
                                   }
                                   return c.Next();
                               }});
        api.Get("/me", bind(userHandler, &UserHandler::GetMe));
        auto user = api.Group("/user");
        user.Get("/transactions", bind(userHandler, &UserHandler::GetUserTransactions));
        user.Get("/purchases", bind(userHandler, &UserHandler::GetUserPurchases));
        auto reward = api.Group("/rewards");
        reward.Get("/", bind(rewardHandler, &RewardHandler::GetAllRewards));
        reward.Post("/:id/purchase", bind(rewardHandler, &RewardHandler::PurchaseReward));
        auto admin = api.Group("/admin");
        admin.Post("/rewards", bind(rewardHandler, &RewardHandler::CreateReward));
        admin.Put("/rewards/:id", bind(rewardHandler, &RewardHandler::UpdateReward));
        admin.Delete("/rewards/:id", bind(rewardHandler, &RewardHandler::DeleteReward));
    }

    // One request; `user` 0 sends no caller; a body is sent as JSON unless
    // `contentType` says otherwise.
    Answer call(const std::string& method, const std::string& target, std::int64_t user = 0,
                const std::string& body = "", const std::string& contentType = "application/json") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.body = body;
        if (user != 0) req.headers.push_back({"X-Test-User", std::to_string(user)});
        // Pass an empty `contentType` to send a body without the header.
        if (!body.empty() && !contentType.empty()) req.headers.push_back({"Content-Type", contentType});
        auto res = app_->Test(req);
        Answer a;
        a.status = res.status;
        a.body = res.body;
        boost::system::error_code ec;
        // With the error code, a body that is not JSON does not throw here; status and raw body
        // can still be inspected.
        a.json = boost::json::parse(res.body, ec);
        // Applies to every answer, errors included, and compares the whole value, so an added
        // charset would fail. EXPECT is needed because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(res.GetHeader("Content-Type"), "application/json") << method << " " << target;
        return a;
    }

    // The request as `call` makes it, plus what it wrote to the process log.
    std::pair<Answer, std::string> callLogged(const std::string& method, const std::string& target,
                                              std::int64_t user = 0, const std::string& body = "") {
        ::testing::internal::CaptureStderr();
        // Runs while stderr is captured. Google Test allows one stderr capture at a time, so a
        // test must not call this inside a capture of its own.
        Answer a = call(method, target, user, body);
        return {a, ::testing::internal::GetCapturedStderr()};
    }

    // Valid only after SetUp has filled s_.
    database::Pool& db() { return *s_.db; }
    Stack s_;
    // Declared after s_ so that it is destroyed first, and the routes go before the stack they
    // were built on.
    std::unique_ptr<http::App> app_;
};

}  // namespace shoptest
