// The game settings through the whole application: accounts created on
// first use, correct answers hidden from players, and only active quizzes
// playable; each off by default, with today's behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include "app/middleware/sign.h"
#include "app/service/user_service.h"
#include "support/app.h"
#include "support/signing.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::kAdminID;
using testsupport::kOperatorID;
using testsupport::kUserID;

// Counts the provisioning calls that reach the real service, per id.
class CountingUserService final : public service::UserService {
public:
    explicit CountingUserService(std::shared_ptr<service::UserService> inner) : inner_(std::move(inner)) {}
    base::Result<models::User> GetUserProfile(const base::Context& c, std::int64_t id) override {
        return inner_->GetUserProfile(c, id);
    }
    base::Result<std::vector<models::Purchase>> GetUserPurchases(const base::Context& c, std::int64_t id,
                                                                 repository::Page page) override {
        return inner_->GetUserPurchases(c, id, page);
    }
    base::Result<fields::List<models::Transaction>> GetUserTransactions(const base::Context& c, std::int64_t id,
                                                                        repository::Page page) override {
        return inner_->GetUserTransactions(c, id, page);
    }
    base::Result<std::vector<models::QuizAttempt>> GetUserAttempts(const base::Context& c, std::int64_t id) override {
        return inner_->GetUserAttempts(c, id);
    }
    base::Result<void> EnsureUser(const base::Context& c, const models::User& u) override {
        {
            std::lock_guard lock(mu);
            ++calls[u.TelegramID];
        }
        if (failNext.exchange(false)) return base::Fail("database is down");
        return inner_->EnsureUser(c, u);
    }
    int callsFor(std::int64_t id) {
        std::lock_guard lock(mu);
        return calls[id];
    }
    std::atomic<bool> failNext{false};

private:
    std::shared_ptr<service::UserService> inner_;
    // Guards calls, which request threads update at the same time.
    std::mutex mu;
    std::map<std::int64_t, int> calls;
};

class GameSettings : public testsupport::UserAppTest {
protected:
    // Quiz 1 (active) and quiz 2 (inactive), one single-choice question each
    // whose option 1 is correct.
    void addQuizzes() {
        // The tests address these quizzes as 1 and 2, which relies on ids being handed out from 1
        // in insertion order. The active quiz must stay first.
        exec(
            "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat, is_active) VALUES "
            "('on', 10, false, true, true), ('off', 10, false, true, false)");
        for (int quiz : {1, 2})
            exec("INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (" + std::to_string(quiz) +
                 ", 'q', 'single', '[{\"id\":1,\"text\":\"a\",\"is_correct\":true},{\"id\":2,\"text\":\"b\","
                 "\"is_correct\":false}]', 0)");
    }
    // Signs anew for every call and sends to the application passed in, since the tests compare a
    // specially configured one with the fixture's own.
    static Answer as(http::App& app, std::int64_t id, const std::string& method, const std::string& target,
                     const std::string& body = "") {
        return testsupport::SendSigned(app, testsupport::SignedAs(id), method, target, body);
    }
    // A token of `type` for `value`, issued by the operator on `app`.
    std::string token(http::App& app, const std::string& type, const std::string& value) {
        // Type and value are pasted into the JSON unescaped, so callers must pass plain text
        // without quotes or backslashes.
        Answer a = as(app, kOperatorID, "POST", "/api/admin/qrcodes",
                      R"({"type":")" + type + R"(","value":")" + value + R"(","count":1})");
        EXPECT_EQ(a.status, 201) << a.body;
        // After a failed issue the expectation above has already reported it, and the empty string
        // avoids reading tokens from an answer that has no data.
        return a.status == 201 ? std::string(a.data().at("tokens").as_array()[0].as_string()) : "";
    }
    // Question 1 is the one inserted for quiz 1, where this answer scores 1. For quiz 2 the tests
    // look at whether the submission is accepted or refused, not at the score.
    static constexpr const char* kCorrect = R"({"answers":[{"question_id":1,"option_ids":[1]}]})";
};

TEST_F(GameSettings, AccountsAreCreatedOnFirstUse) {
    auto cfg = cfg_;
    cfg.AutoCreateUsers = true;
    wiring::Overrides o;
    // Wraps the fixture's real user service, so accounts still end up in the database that count
    // and text read.
    auto counting = std::make_shared<CountingUserService>(graph_.services.user);
    o.services.user = counting;
    auto app = build(cfg, o);

    Answer me = testsupport::SendSigned(*app, testsupport::SignedAs(3100, "Neo", "neo"), "GET", "/api/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.data().at("telegram_id"), 3100);
    EXPECT_EQ(me.data().at("username"), "neo");
    EXPECT_EQ(me.data().at("first_name"), "Neo");
    // The signed data had no last name, so the field is left out of the answer, not sent empty.
    EXPECT_FALSE(me.data().as_object().contains("last_name"));
    EXPECT_EQ(me.data().at("stars_balance"), 0);
    // Later requests of the id make no further attempt.
    EXPECT_EQ(as(*app, 3100, "GET", "/api/user/purchases").status, 200);
    EXPECT_EQ(as(*app, 3100, "GET", "/api/me").status, 200);
    // Three requests by the same id, one attempt to create it: after a success the application
    // must remember the id.
    EXPECT_EQ(counting->callsFor(3100), 1);

    // An existing row is left as it is; staff routes provision too.
    ASSERT_EQ(
        testsupport::SendSigned(*app, testsupport::SignedAs(kUserID, "Changed", "changed"), "GET", "/api/me").status,
        200);
    // The request was signed with the name "Changed", yet the stored names and the 100 stars stay.
    // Provisioning may only insert, or each login would overwrite the account.
    EXPECT_EQ(text("SELECT username || ' ' || first_name || ' ' || stars_balance FROM users WHERE telegram_id = 2001"),
              "u Uma 100");
    EXPECT_EQ(as(*app, kOperatorID, "GET", "/api/admin/analytics").status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id = 1002"), 1);

    // Overlapping first requests of one id make one insert, and all of them see the row.
    constexpr int kAtOnce = 16;
    // Holds all 16 threads until the last has arrived, so their requests overlap. The init data is
    // signed before the wait to keep that work from spreading out the starts.
    std::barrier start(kAtOnce);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kAtOnce; ++i)
        ts.emplace_back([&] {
            std::string init = testsupport::SignedAs(3200, "Trin");
            start.arrive_and_wait();
            // Successes are tallied in an atomic and checked after the joins.
            if (testsupport::SendSigned(*app, init, "GET", "/api/me").status == 200) ++ok;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), kAtOnce);
    // One call together with 16 successes means that the other requests waited for the first to
    // finish. Had they gone ahead without waiting, some could have found no row and answered 404.
    EXPECT_EQ(counting->callsFor(3200), 1);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id = 3200"), 1);

    // A failed insert is tried again by the id's next request.
    counting->failNext = true;
    ::testing::internal::CaptureStderr();
    // The failed insert does not end the request with an error of its own: it goes on, finds no
    // row and answers 404, and the cause appears in the log only.
    EXPECT_EQ(as(*app, 3300, "GET", "/api/me").status, 404);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Failed to create user 3300: database is down"), std::string::npos) << log;
    EXPECT_EQ(as(*app, 3300, "GET", "/api/me").status, 200);
    // The failed attempt and the retry. An id may be remembered only after its insert has
    // succeeded, or this account would stay unknown.
    EXPECT_EQ(counting->callsFor(3300), 2);
}

// Whoever holds real init data can fold its "user" line into a field that
// sorts before it: the data-check string, and so the hash, stay the same,
// but the parsed data names no user. Such data is refused everywhere and
// provisions nobody.
TEST_F(GameSettings, FoldedInitDataIsRefusedAndProvisionsNobody) {
    auto cfg = cfg_;
    cfg.AutoCreateUsers = true;
    auto app = build(cfg);
    const std::string authDate = std::to_string(testsupport::UnixNow());
    const std::string user = R"({"id":3500,"first_name":"Real"})";
    const std::string real = middleware::SignFields(
        testsupport::kBotToken, {{"auth_date", authDate}, {"chat_instance", "77"}, {"user", user}});
    const std::string hash = real.substr(real.rfind("hash=") + 5);
    for (const char* field : {"chat_instance", "chat_type", "query_id", "signature"}) {
        // The attacker's fields: "user" moved into `field`, and the real hash.
        std::vector<std::pair<std::string, std::string>> folded = {{"auth_date", authDate}};
        if (std::string(field) != "chat_instance") folded.emplace_back("chat_instance", "77");
        folded.emplace_back(field, (std::string(field) == "chat_instance" ? "77" : "") + std::string("\nuser=") + user);
        std::string forged = middleware::SignFields(testsupport::kBotToken, folded);
        if (std::string(field) == "chat_instance")
            EXPECT_EQ(forged.substr(forged.rfind("hash=") + 5), hash) << "the fold keeps the signature";
        forged = forged.substr(0, forged.rfind("hash=")) + "hash=" + hash;

        Answer me = testsupport::SendSigned(*app, forged, "GET", "/api/me");
        EXPECT_EQ(me.status, 401) << field;
        EXPECT_EQ(me.message(), "Invalid Telegram init data: line feed in init data field \"" + std::string(field) + "\"")
            << field;
        Answer validate = testsupport::SendSigned(*app, "", "POST", "/api/auth/validate",
                                                  boost::json::serialize(boost::json::object{{"initData", forged}}));
        EXPECT_EQ(validate.status, 401) << field;
        EXPECT_EQ(validate.message(), "line feed in init data field \"" + std::string(field) + "\"") << field;
    }
    // Without the fold, data without a user is refused too; nobody was created.
    Answer noUser = testsupport::SendSigned(
        *app, middleware::SignFields(testsupport::kBotToken, {{"auth_date", authDate}, {"chat_instance", "77"}}), "GET",
        "/api/me");
    EXPECT_EQ(noUser.status, 401);
    EXPECT_EQ(noUser.message(), "Invalid Telegram init data: missing user in init data");
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id NOT IN (2001)"), 0);
    // The real data still works and creates its user.
    EXPECT_EQ(testsupport::SendSigned(*app, real, "GET", "/api/me").status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id = 3500"), 1);
}

// Uses the fixture's default application, where provisioning is off, and checks that the request
// left no row behind.
TEST_F(GameSettings, WithoutProvisioningUnknownAccountsStayUnknown) {
    Answer me = send(3400, "GET", "/api/me");
    EXPECT_EQ(me.status, 404);
    EXPECT_EQ(me.message(), "User not found");
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE telegram_id = 3400"), 0);
}

TEST_F(GameSettings, CorrectAnswersHiddenFromPlayersOnly) {
    addQuizzes();
    auto cfg = cfg_;
    cfg.HideCorrectAnswers = true;
    auto app = build(cfg);

    Answer player = as(*app, kUserID, "GET", "/api/quizzes/1");
    ASSERT_EQ(player.status, 200) << player.body;
    EXPECT_EQ(player.body.find("is_correct"), std::string::npos) << player.body;
    // The key is missing altogether. Sending it as false for each option would also hide the
    // answer but would state something untrue.
    EXPECT_NE(player.body.find(R"("options":[{"id":1,"text":"a"},{"id":2,"text":"b"}])"), std::string::npos)
        << player.body;
    for (std::int64_t staff : {kAdminID, kOperatorID})
        EXPECT_NE(as(*app, staff, "GET", "/api/quizzes/1").body.find(R"("is_correct":true)"), std::string::npos);
    // Without the setting players see them, as before.
    EXPECT_NE(send(kUserID, "GET", "/api/quizzes/1").body.find(R"("is_correct":true)"), std::string::npos);

    // The quiz of an OPEN_QUIZ code follows the same rule.
    Answer opened = as(*app, kUserID, "POST", "/api/qr/validate", R"({"payload":")" + token(*app, "quiz", "1") + "\"}");
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.data().at("type"), "OPEN_QUIZ");
    EXPECT_EQ(opened.body.find("is_correct"), std::string::npos) << opened.body;
    // Both options are still there; hiding removes the mark, not the correct option.
    EXPECT_EQ(opened.data().at("data").at("questions").as_array()[0].at("options").as_array().size(), 2u);
    // A second token is issued because the player's request has already redeemed the first.
    Answer staffOpened = as(*app, kAdminID, "POST", "/api/qr/validate",
                            R"({"payload":")" + token(*app, "quiz", "1") + "\"}");
    EXPECT_NE(staffOpened.body.find(R"("is_correct":true)"), std::string::npos) << staffOpened.body;

    // Scoring is unchanged.
    Answer submitted = as(*app, kUserID, "POST", "/api/quizzes/1/submit", kCorrect);
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    // One correct answer and the quiz's full reward of 10, so the marks are removed from what is
    // sent and not from what the scoring reads.
    EXPECT_EQ(submitted.data().at("score"), 1);
    EXPECT_EQ(submitted.data().at("stars_earned"), 10);
}

TEST_F(GameSettings, OnlyActiveQuizzesArePlayable) {
    addQuizzes();
    auto cfg = cfg_;
    cfg.PlayableQuizzesOnly = true;
    auto app = build(cfg);

    Answer hidden = as(*app, kUserID, "GET", "/api/quizzes/2");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, R"({"success":false,"message":"Quiz not found"})");
    EXPECT_EQ(as(*app, kOperatorID, "GET", "/api/quizzes/2").status, 200);
    EXPECT_EQ(as(*app, kUserID, "GET", "/api/quizzes/1").status, 200);

    for (std::int64_t who : {kUserID, kAdminID}) {
        Answer refused = testsupport::SendLogged(*app, who, "POST", "/api/quizzes/2/submit", kCorrect);
        EXPECT_EQ(refused.status, 400) << who;
        EXPECT_EQ(refused.body, R"({"success":false,"message":"quiz is not active"})");
        EXPECT_EQ(refused.log.find("ERROR"), std::string::npos) << refused.log;  // a refusal, not a failure
    }
    EXPECT_EQ(count("SELECT count(*) FROM quiz_attempts"), 0);
    EXPECT_EQ(count("SELECT stars_balance FROM users WHERE telegram_id = 2001"), 100);
    EXPECT_EQ(as(*app, kUserID, "POST", "/api/quizzes/1/submit", kCorrect).status, 200);

    // The repeat check of an inactive quiz answers as the one of a missing
    // quiz, for staff too (nobody can submit to it).
    Answer missingCheck = as(*app, kUserID, "GET", "/api/quizzes/4242/can-repeat");
    EXPECT_NE(missingCheck.status, 200);
    for (std::int64_t who : {kUserID, kAdminID}) {
        Answer hiddenCheck = as(*app, who, "GET", "/api/quizzes/2/can-repeat");
        EXPECT_EQ(hiddenCheck.status, missingCheck.status) << who;
        EXPECT_EQ(hiddenCheck.body, missingCheck.body) << who;
    }
    EXPECT_EQ(as(*app, kUserID, "GET", "/api/quizzes/1/can-repeat").status, 200);

    // An OPEN_QUIZ code of an inactive quiz is, for players, a code of a missing quiz.
    Answer opened = as(*app, kUserID, "POST", "/api/qr/validate", R"({"payload":")" + token(*app, "quiz", "2") + "\"}");
    EXPECT_EQ(opened.status, 400);
    EXPECT_EQ(opened.message(), "failed to get quiz: no rows in result set");
    EXPECT_EQ(
        as(*app, kAdminID, "POST", "/api/qr/validate", R"({"payload":")" + token(*app, "quiz", "2") + "\"}").status,
        200);

    // Without the setting the inactive quiz is read and played as before.
    EXPECT_EQ(send(kUserID, "GET", "/api/quizzes/2").status, 200);
    EXPECT_EQ(send(kUserID, "POST", "/api/quizzes/2/submit", kCorrect).status, 200);
    EXPECT_EQ(send(kUserID, "GET", "/api/quizzes/2/can-repeat").status, 200);
}

}  // namespace
