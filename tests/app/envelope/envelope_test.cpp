// How a failed service call is answered, classified and logged, by the code
// of its error.
#include <gtest/gtest.h>

#include <string>

#include "app/envelope/envelope.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

namespace {

// Runs prepared errors through envelope::ServiceFailure inside a throwaway http::App and looks at
// what comes out: the answer, the metrics series and the lines on stderr. One test walks a table
// of errors, with and without a fixed text; the other changes the refusal log mode and checks log
// lines only. The handler writes its log while app.Test runs, so stderr is captured around that
// call and read right after it. The log mode is shared beyond a single app: the first test expects
// ERROR lines even for refusals, so the second test has to put the mode back when it ends.
http::TestRequest get(const char* target) {
    http::TestRequest req;
    req.target = target;
    return req;
}

struct Case {
    const char* name;
    base::Error err;
    bool ownText;  // the operation answers with the error's own text
    // The expected status, and also the one the handler passes in, except when it is 503.
    int status;
    std::string body;
    http::Outcome outcome;
};

TEST(ServiceFailure, AnswersClassifiesAndLogsByTheErrorsCode) {
    const base::Error lost = base::WithCode(base::Kind("pg", "connection to server at \"10.0.0.5\", port 5432 failed"),
                                            base::Code::Unavailable);
    const base::Error broken = base::WithCode(
        base::Kind("pg", "ERROR: relation \"users\" does not exist (SQLSTATE 42P01)"), base::Code::Internal);
    // Wrapping must keep the code of the inner error. The same text "reward not found" is a
    // refusal around NoRows, but becomes a 503 and a failure around the unreachable store.
    const Case cases[] = {
        {"refusal, own text", base::Refused("not enough stars"), true, 500,
         R"({"success":false,"message":"not enough stars"})", http::Outcome::Refused},
        {"missing row, own text", base::Wrap("reward not found", base::NoRows()), true, 500,
         R"({"success":false,"message":"reward not found: no rows in result set"})", http::Outcome::Refused},
        {"refusal, fixed text", base::NoRows(), false, 404, R"({"success":false,"message":"Fixed"})",
         http::Outcome::Refused},
        {"unreachable, own text", base::Wrap("reward not found", lost), true, 503,
         R"({"success":false,"message":"Service temporarily unavailable"})", http::Outcome::Failed},
        {"unreachable, fixed text", lost, false, 503,
         R"({"success":false,"message":"Service temporarily unavailable"})", http::Outcome::Failed},
        {"store failure, own text", base::Wrap("user not found", broken), true, 500,
         R"({"success":false,"message":"Failed to do it"})", http::Outcome::Failed},
        {"store failure, fixed text", broken, false, 500, R"({"success":false,"message":"Fixed"})",
         http::Outcome::Failed},
        // No store reported it: the text is the service's own (today's answer).
        {"uncoded failure, own text", base::New("failed to get token from Redis: timeout"), true, 500,
         R"({"success":false,"message":"failed to get token from Redis: timeout"})", http::Outcome::Failed},
    };
    for (const auto& c : cases) {
        http::App app;
        // A new registry for each row keeps the counter at 1. The pair of status 500 and outcome
        // Failed occurs in several rows, so a shared registry would count past the value looked
        // for below.
        metrics::Registry registry;
        app.RegisterMetrics(registry);
        app.Get("/x", [&](http::Ctx& ctx) {
            // The handler never passes 503 itself, so a 503 in the answer can only come from the
            // error's code. The row "unreachable, fixed text", for example, passes 404 and still
            // expects 503.
            return c.ownText ? envelope::ServiceFailure(ctx, "do it", c.err, c.status == 503 ? 500 : c.status)
                             : envelope::ServiceFailure(ctx, "do it", c.err, c.status == 503 ? 404 : c.status, "Fixed");
        });
        ::testing::internal::CaptureStderr();
        auto res = app.Test(get("/x"));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        // Only the tail of the series is matched: status, then outcome, the closing brace and the
        // value. Labels before these may change freely, but another label after outcome would
        // break the match.
        const std::string series = "status=\"" + std::to_string(c.status) + "\",outcome=\"" +
                                   std::string(http::OutcomeName(c.outcome)) + "\"} 1";
        EXPECT_NE(registry.Expose().find(series), std::string::npos) << c.name << ": " << series;
        // The log keeps the whole cause, whatever the answer says.
        EXPECT_NE(log.find("ERROR: Failed to do it: " + c.err.message), std::string::npos) << c.name << log;
    }
}

// Only the refusal's line may change with the mode. The line of a real failure is expected as an
// ERROR in each of the three modes.
TEST(ServiceFailure, RefusalLinesFollowTheMode) {
    struct Mode {
        envelope::RefusalLog mode;
        const char* refusal;  // the refusal's line, "" for none
    } modes[] = {
        {envelope::RefusalLog::Error, "ERROR: Failed to buy: not enough stars"},
        {envelope::RefusalLog::Info, "INFO: Refused to buy: not enough stars"},
        {envelope::RefusalLog::Off, ""},
    };
    for (const auto& m : modes) {
        // The call yields a reference to the setting, so this assignment reaches handlers that run
        // later.
        envelope::RefusalLogMode() = m.mode;
        http::App app;
        app.Get("/refused", [](http::Ctx& c) {
            return envelope::ServiceFailure(c, "buy", base::Refused("not enough stars"), 500);
        });
        app.Get("/failed", [](http::Ctx& c) {
            return envelope::ServiceFailure(c, "buy", base::Internal("broken"), 500, "Failed to buy");
        });
        ::testing::internal::CaptureStderr();
        app.Test(get("/refused"));
        std::string refusedLog = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        app.Test(get("/failed"));
        std::string failedLog = ::testing::internal::GetCapturedStderr();
        // An empty string asks for more than a missing line: with refusals off, nothing at all may
        // appear on stderr. The other modes accept further output around their line.
        if (*m.refusal) EXPECT_NE(refusedLog.find(m.refusal), std::string::npos) << refusedLog;
        else EXPECT_EQ(refusedLog, "");
        EXPECT_NE(failedLog.find("ERROR: Failed to buy: broken"), std::string::npos) << failedLog;
    }
    // EXPECT checks do not leave the test, so this line is reached even after a mismatch. An
    // ASSERT in the loop could skip it and leave a changed mode for later tests.
    envelope::RefusalLogMode() = envelope::RefusalLog::Error;
}

}  // namespace
