// A retry with the same Idempotency-Key after a failure of the server runs
// the request again: only successes and refusals are kept for replay, and a
// replayed refusal still counts as a refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/app.h"
#include "support/db.h"
#include "support/records.h"

namespace {

// Signs each request and is also the id of the user row the test adds, so the two must stay equal.
constexpr std::int64_t kPlayer = 2001;

// Redemptions that fail as an unreachable Redis does (a failure that no
// database statement saw), then succeed.
class flakyQR final : public service::QRService {
public:
    // The methods this test does not need fail outright, so a route that came to rely on one would
    // get an error, not a made-up value.
    base::Result<std::string> GenerateUniqueToken(const base::Context&, const std::string&,
                                                  const std::string&) override {
        return base::Fail("unused");
    }
    base::Result<models::QRTokenData> ValidateUniqueToken(const base::Context&, const std::string&) override {
        return base::Fail("unused");
    }
    base::Result<void> CheckTokenValue(const base::Context&, const std::string&, const std::string&) override {
        return {};
    }
    // The outcome depends on the payload and on how many calls came before, whatever their
    // payload. "used" is refused at any count; another payload fails only as the very first call.
    // Redeeming "used" first would therefore let the first "abc" succeed and leave no failure to
    // retry.
    base::Result<models::QRValidateResponse> ValidatePayload(const base::Context&, std::int64_t,
                                                             const std::string& payload) override {
        ++calls;
        if (payload == "used") return base::Fail(base::Conflict("token has already been used"));
        if (calls == 1) return base::Fail("failed to get token from Redis: read: connection reset by peer");
        models::QRValidateResponse r;
        r.Type = "SHOP_ACTION";
        r.Data.text = R"({"action":"open"})";
        return r;
    }
    base::Result<service::QRCode> GetQRCode(const base::Context&, const std::string&) override {
        return base::Fail("unused");
    }
    base::Result<std::vector<std::string>> IssueBatch(const base::Context&, const std::string&, const std::string&,
                                                      std::int64_t, std::optional<std::int64_t>) override {
        return base::Fail("unused");
    }
    base::Result<std::vector<models::QRBatch>> ListBatches(const base::Context&, std::optional<std::int64_t>,
                                                           std::int64_t) override {
        return base::Fail("unused");
    }
    std::atomic<int> calls{0};
};

class IdempotentFailure : public testsupport::AppTest {
protected:
    // The fixture and the application share one fake, so the test can read its call count after
    // the requests. The member initializer creates it before SetUp runs.
    wiring::Overrides overrides() override {
        wiring::Overrides o;
        o.services.qr = qr_;
        return o;
    }
    // The payload goes into the JSON unescaped, so it must hold no quotes or backslashes. Requests
    // with equal arguments have the same body and key, though the init data is signed anew each
    // time.
    http::TestResponse redeem(const std::string& payload, const std::string& key) {
        http::TestRequest req;
        req.method = "POST";
        req.target = "/api/qr/validate";
        req.headers = {{"X-Telegram-WebApp-Init-Data", testsupport::SignedAs(kPlayer)},
                       {"Content-Type", "application/json"},
                       {"Idempotency-Key", key}};
        req.body = R"({"payload":")" + payload + "\"}";
        return app_->Test(req);
    }
    std::shared_ptr<flakyQR> qr_ = std::make_shared<flakyQR>();
};

TEST_F(IdempotentFailure, AFailureIsRunAgainAndARefusalIsReplayed) {
    testsupport::AddUser(db(), kPlayer, 0);
    ::testing::internal::CaptureStderr();
    // The order matters: "abc" fails as call 1, succeeds as call 2, and its third request must not
    // reach the service. "used" is then call 3, and its repeat is a replay too.
    auto failed = redeem("abc", "retry-1");
    auto again = redeem("abc", "retry-1");
    auto replay = redeem("abc", "retry-1");
    auto refused = redeem("used", "retry-2");
    auto refusedAgain = redeem("used", "retry-2");
    ::testing::internal::GetCapturedStderr();

    // A refusal answers 400 as well, so the status cannot tell the two apart; only the next
    // request with the key does.
    EXPECT_EQ(failed.status, 400) << failed.body;  // the route's answer to its service's failures
    EXPECT_EQ(again.status, 200) << again.body;
    // No replay header means that the service ran again.
    EXPECT_EQ(again.GetHeader("Idempotent-Replayed"), "");
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.GetHeader("Idempotent-Replayed"), "true");
    EXPECT_EQ(replay.body, again.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refusedAgain.GetHeader("Idempotent-Replayed"), "true");
    EXPECT_EQ(refusedAgain.body, refused.body);
    // Five requests make 1 + 1 + 0 + 1 + 0 calls, the zeros being the replays.
    EXPECT_EQ(qr_->calls.load(), 3);  // the failure, its retry and the refusal
}

}  // namespace
