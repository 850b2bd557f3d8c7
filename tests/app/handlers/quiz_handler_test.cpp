// The quiz and question routes end to end through the HTTP frame, on the
// real services and a real database: statuses, envelopes, messages and the
// process-log lines, through the routes as the server mounts them with
// signed callers (staff routes as the admin).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/handlers/question_handler.h"
#include "app/handlers/quiz_handler.h"
#include "app/middleware/auth.h"
#include "support/app.h"
#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Int;
using testsupport::Exec;
using testsupport::Opt;

// The content type that call sends unless told otherwise. It matters to the outcome: the same
// submission sent as text/plain is refused as unparsable.
constexpr const char* kJSON = "application/json";

using Answer = testsupport::Envelope;
using testsupport::kAdminID;

// The log line's text after the date and time prefix, "" when none.
std::string logged(const Answer& a) {
    // Searching for the marker drops the prefix whatever its length. Only the first error line is
    // returned, without its newline, so tests can compare the text exactly; a last line with no
    // newline is taken to the end.
    auto at = a.log.find("ERROR: ");
    if (at == std::string::npos) return "";
    auto end = a.log.find('\n', at);
    return a.log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Requests go through the application that the base fixture builds, while s is a separate set of
// services opened on the test database. Tests use s to prepare quizzes, break tables and read back
// rows, then judge the routes by their answers and by what those rows hold.
class QuizHandlerTest : public testsupport::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // A fatal failure in the base set-up returns only from that function, so without this
        // check the lines below would run against a database that may not be ready.
        if (HasFatalFailure()) return;
        s = testsupport::Open(dbURL_);
        // Caller 42 is the default user of call. Starting at 0 lets a later balance be compared
        // directly with the stars earned.
        testsupport::AddUser(*s.db, 42, 0);
    }

    // One request as `user` (0: straight to the quiz handler's operation
    // `op`, with no authentication in front of it), with its log.
    Answer call(const std::string& method, const std::string& target, const std::string& body = "",
                std::int64_t user = 42, const char* contentType = kJSON,
                base::Result<void> (handlers::QuizHandler::*op)(http::Ctx&) = nullptr, const char* pattern = "") {
        // A call with user 0 must also give op and pattern, since their defaults are null and
        // empty: no route is matched, so the pattern says where :id stands in the target. For
        // other users both are ignored and the mounted route decides. A null content type becomes
        // an empty string on either path.
        if (user == 0)
            return sendToHandler(graph_.handlers.quiz, op, method, pattern, target, body,
                                 contentType ? contentType : "");
        return sendLogged(user, method, target, body, contentType ? contentType : "");
    }

    testsupport::Stack s;
};

TEST_F(QuizHandlerTest, ListAndRead) {
    // Taken before any quiz exists: the data of an empty list is [] and not null or left out. The
    // same path without its final slash must give the same body.
    auto empty = call("GET", "/api/quizzes/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"success":true,"message":"Quizzes retrieved successfully","data":[]})");
    EXPECT_EQ(call("GET", "/api/quizzes").body, empty.body);

    auto bare = testsupport::MakeQuiz(s, 5, false, std::nullopt, {});
    auto full = testsupport::MakeQuiz(s, 5, false, std::nullopt, {{Opt(1, true), Opt(2, false)}});
    // Switching this quiz off should remove it from the list but not from reading by id, so the
    // list below holds only the quiz without questions.
    Exec(*s.db, "UPDATE quizzes SET is_active = false WHERE id = " + std::to_string(full.ID));

    auto list = call("GET", "/api/quizzes/").json;
    ASSERT_EQ(list.at("data").as_array().size(), 1u);
    EXPECT_FALSE(list.at("data").as_array()[0].as_object().contains("questions"));

    // A quiz without questions leaves the key out, instead of carrying an empty array.
    auto noQuestions = call("GET", "/api/quizzes/" + std::to_string(bare.ID));
    EXPECT_EQ(noQuestions.status, 200);
    EXPECT_FALSE(noQuestions.json.at("data").as_object().contains("questions"));

    // A leading plus sign is accepted as part of the number, so "+7" would read quiz 7.
    auto inactive = call("GET", "/api/quizzes/+" + std::to_string(full.ID));
    EXPECT_EQ(inactive.status, 200) << inactive.body;
    auto data = inactive.json.at("data");
    EXPECT_EQ(inactive.json.at("message"), "Quiz retrieved successfully");
    EXPECT_EQ(data.at("is_active"), false);
    // The second option was made as not correct, and its false value is written out rather than
    // omitted.
    EXPECT_EQ(data.at("questions").at(0).at("options").at(1).at("is_correct"), false);

    // Text that is not a whole number is 400, while a number without a row is 404, and that
    // includes 0. None of these is logged, as the caller caused them.
    struct Case {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/api/quizzes/abc", 400, R"({"success":false,"message":"Invalid quiz ID"})"},
        {"/api/quizzes/1.5", 400, R"({"success":false,"message":"Invalid quiz ID"})"},
        {"/api/quizzes/0", 404, R"({"success":false,"message":"Quiz not found"})"},
        {"/api/quizzes/4242", 404, R"({"success":false,"message":"Quiz not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto a = call("GET", c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(logged(a), "");
    }

    // Storage failures answer the fixed texts and log the cause.
    Exec(*s.db, "ALTER TABLE questions RENAME TO questions_gone");
    // Only the questions table is gone at this point, so the quiz row is still found and the
    // failure comes from loading its questions. Renaming quizzes first would make the read fail
    // earlier and leave that step untested.
    auto broken = call("GET", "/api/quizzes/" + std::to_string(full.ID));
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"success":false,"message":"Failed to retrieve quiz"})");
    // rfind with position 0 yields 0 only when the line starts with this text. The rest is the
    // database's own message, which the test does not fix.
    EXPECT_EQ(logged(broken).rfind("ERROR: Failed to get quiz by ID: ", 0), 0u) << broken.log;
    Exec(*s.db, "ALTER TABLE quizzes RENAME TO quizzes_gone");
    auto listBroken = call("GET", "/api/quizzes/");
    EXPECT_EQ(listBroken.status, 500);
    EXPECT_EQ(listBroken.body, R"({"success":false,"message":"Failed to retrieve quizzes"})");
    EXPECT_EQ(logged(listBroken).rfind("ERROR: Failed to retrieve quizzes: ", 0), 0u) << listBroken.log;
}

// An id that no row of the 32-bit id column can have answers exactly as an
// id without a row does, and never reaches the database (the tables are
// gone for the second round: only an answer given without them matches).
TEST_F(QuizHandlerTest, IdsBeyondTheColumnRangeAreMissingRows) {
    // A 32-bit column runs from -2147483648 to 2147483647, so the first two ids lie one step
    // outside each end. The other two are the limits of a 64-bit integer: all four still parse as
    // numbers, and so must not be answered as invalid ids.
    const char* beyond[] = {"2147483648", "-2147483649", "9223372036854775807", "-9223372036854775808"};
    struct Route {
        const char* method;
        std::string suffix;
        const char* body;
    } routesToTry[] = {
        {"GET", "", ""},
        {"POST", "/submit", R"({"answers":[]})"},
        {"GET", "/can-repeat", ""},
    };
    auto admin = [&](const char* method, const std::string& id, const char* body) {
        return call(method, "/api/admin/quizzes/" + id, body, kAdminID);
    };
    for (const char* id : beyond) {
        SCOPED_TRACE(id);
        for (const auto& r : routesToTry) {
            // 2147483647 is the largest id the column can hold and has no row here, so its answer
            // is the true one for a missing quiz. Comparing status, body and log line with it
            // covers all three routes, though each words a missing quiz in its own way.
            auto missing = call(r.method, "/api/quizzes/2147483647" + r.suffix, r.body);
            auto far = call(r.method, std::string("/api/quizzes/") + id + r.suffix, r.body);
            EXPECT_EQ(far.status, missing.status) << r.method << r.suffix;
            EXPECT_EQ(far.body, missing.body) << r.method << r.suffix;
            EXPECT_EQ(logged(far), logged(missing)) << r.method << r.suffix;
        }
        for (const char* method : {"PUT", "DELETE"}) {
            auto far = admin(method, id, "{}");
            EXPECT_EQ(far.status, 500) << method;
            EXPECT_EQ(far.body, R"({"success":false,"message":"quiz not found"})") << method;
        }
        // The question itself is valid, with two options and one of them correct, so the refusal
        // can only be about the quiz and not about the options.
        auto question = call("POST", std::string("/api/admin/quizzes/") + id + "/questions",
                             R"({"text":"t","type":"single","options":[{"id":1,"is_correct":true},{"id":2}]})",
                             kAdminID);
        EXPECT_EQ(question.status, 500);
        EXPECT_EQ(question.body, R"({"success":false,"message":"quiz not found"})");
        EXPECT_EQ(logged(question), "ERROR: Failed to create question: quiz not found");
    }
    // The loop above only shows that two answers are equal; this pins what the answer is.
    EXPECT_EQ(call("GET", "/api/quizzes/2147483648").body, R"({"success":false,"message":"Quiz not found"})");

    Exec(*s.db, "ALTER TABLE questions RENAME TO questions_gone");
    Exec(*s.db, "ALTER TABLE quizzes RENAME TO quizzes_gone");
    for (const char* id : beyond) {
        // With the tables renamed, a query would fail and answer 500, as ListAndRead shows. A 404
        // here means the id was turned away before any query.
        auto far = call("GET", std::string("/api/quizzes/") + id);
        EXPECT_EQ(far.status, 404) << id;
        EXPECT_EQ(admin("PUT", id, "{}").body, R"({"success":false,"message":"quiz not found"})") << id;
    }
}

TEST_F(QuizHandlerTest, SubmitAndRepeatCheck) {
    // 30 stars over two questions, not repeatable. The first question has two options with option
    // 1 correct, the second has a single one; the scores and the size limits below rest on these
    // numbers.
    auto quiz = testsupport::MakeQuiz(s, 30, false, std::nullopt, {{Opt(1, true), Opt(2, false)}, {Opt(3, true)}});
    const std::string base = "/api/quizzes/" + std::to_string(quiz.ID);
    // Question ids are given out by the database, so the submissions must take them from the
    // stored quiz.
    const auto q0 = std::to_string((*quiz.Questions)[0].ID);

    struct Case {
        const char* name;
        std::string target;
        std::string body;
        std::int64_t user;
        const char* contentType;
        int status;
        const char* reply;
    } refusals[] = {
        {"bad id", "/api/quizzes/x/submit", "{}", 42, kJSON, 400, R"({"success":false,"message":"Invalid quiz ID"})"},
        {"malformed", base + "/submit", "{", 42, kJSON, 400,
         R"({"success":false,"message":"Cannot parse submission JSON"})"},
        {"text/plain", base + "/submit", "{}", 42, "text/plain", 400,
         R"({"success":false,"message":"Cannot parse submission JSON"})"},
        {"no caller", base + "/submit", "{}", 0, kJSON, 401, R"({"success":false,"message":"User not authenticated"})"},
        {"repeat check, bad id", "/api/quizzes/7a/can-repeat", "", 42, nullptr, 400,
         R"({"success":false,"message":"Invalid quiz ID"})"},
        {"repeat check, no caller", base + "/can-repeat", "", 0, nullptr, 401,
         R"({"success":false,"message":"User not authenticated"})"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // The target alone decides method, operation and pattern. The last two matter only for the
        // rows with user 0, which skip authentication to reach the handler's own check for a
        // caller.
        const bool submit = c.target.find("submit") != std::string::npos;
        auto a = call(submit ? "POST" : "GET", c.target, c.body, c.user, c.contentType,
                      submit ? &handlers::QuizHandler::SubmitQuiz : &handlers::QuizHandler::CanRepeat,
                      submit ? "/api/quizzes/:id/submit" : "/api/quizzes/:id/can-repeat");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.reply);
        EXPECT_EQ(logged(a), "");
    }
    // No refusal may leave an attempt behind: this quiz allows one per user, so a stray row would
    // block the real submission below.
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 0);

    EXPECT_EQ(call("GET", base + "/can-repeat").body,
              R"({"success":true,"message":"Quiz status retrieved successfully","data":{"can_repeat":true}})");

    // The key is in capitals on purpose: names in the body are matched without regard to case.
    // Only the first of the two questions is answered, with its correct option.
    auto ok = call("POST", base + "/submit", R"({"ANSWERS":[{"question_id":)" + q0 + R"(,"option_ids":[1]}]})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto data = ok.json.at("data");
    EXPECT_EQ(ok.json.at("message"), "Quiz submitted successfully");
    EXPECT_EQ(data.at("user_id"), 42);
    EXPECT_EQ(data.at("score"), 1);
    // One of two questions is right, so 30 * 1 / 2 = 15 stars.
    EXPECT_EQ(data.at("stars_earned"), 15);
    EXPECT_TRUE(data.at("completed_at").is_string());
    EXPECT_EQ(testsupport::Balance(*s.db, 42), 15);

    // The quiz cannot be repeated, so even an empty second submission is refused, and with 500
    // instead of a 4xx status. Unlike the size limits further down, this refusal is logged.
    auto again = call("POST", base + "/submit", R"({"answers":[]})");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, R"({"success":false,"message":"quiz has already been completed"})");
    EXPECT_EQ(logged(again), "ERROR: Failed to submit quiz: quiz has already been completed");
    EXPECT_EQ(call("GET", base + "/can-repeat").body,
              R"({"success":true,"message":"Quiz status retrieved successfully","data":{"can_repeat":false}})");

    // A fresh caller with an empty list: score 0, 0 stars, answers [].
    auto empty = call("POST", base + "/submit", R"({"answers":[]})", 43);
    // User 43 succeeds on the quiz that 42 has completed, since attempts are counted for each
    // user.
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.json.at("data").at("score"), 0);
    EXPECT_EQ(empty.json.at("data").at("answers"), boost::json::array());

    // This quiz may be repeated, but only after its cooldown. The second submission follows at
    // once and so falls inside it; a body without an answers key counts as a valid, empty
    // submission.
    auto cooldownQuiz = testsupport::MakeQuiz(s, 1, true, 24, {{Opt(1, true)}});
    const std::string cbase = "/api/quizzes/" + std::to_string(cooldownQuiz.ID);
    ASSERT_EQ(call("POST", cbase + "/submit", "{}").status, 200);
    auto cool = call("POST", cbase + "/submit", "{}");
    EXPECT_EQ(cool.status, 500);
    EXPECT_EQ(cool.body, R"({"success":false,"message":"quiz is on cooldown, please try again later"})");
    auto coolCheck = call("GET", cbase + "/can-repeat").json.at("data");
    EXPECT_EQ(coolCheck.at("can_repeat"), false);
    // The time depends on when the test runs, so only its presence as a string is checked. It
    // tells the caller when the wait ends, which the quiz that can never be repeated has no use
    // for.
    EXPECT_TRUE(coolCheck.at("next_available_at").is_string());

    // A submission out of proportion to the quiz is the caller's fault: 400, not logged.
    auto tooMany = call("POST", base + "/submit",
                        R"({"answers":[{"question_id":1},{"question_id":2},{"question_id":3}]})", 44);
    // Three answers against two questions. User 44 has no attempt on this quiz, so the refusal for
    // a completed quiz cannot be the one that answers.
    EXPECT_EQ(tooMany.status, 400);
    EXPECT_EQ(tooMany.body, R"({"success":false,"message":"submission has more answers than the quiz has questions"})");
    EXPECT_EQ(tooMany.log, "");
    auto tooManyIDs = call("POST", base + "/submit",
                           R"({"answers":[{"question_id":)" + q0 + R"(,"option_ids":[1,2,3]}]})", 44);
    // Here the number of answers is fine, but one of them lists three option ids for a question
    // with two options. The message names the question, so it is built from q0.
    EXPECT_EQ(tooManyIDs.status, 400);
    EXPECT_EQ(tooManyIDs.json.at("message").as_string(),
              "answer to question " + q0 + " has more option ids than the question has options");
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts WHERE user_id = 44"), 0);

    // Submitting to a missing quiz answers 500 with the wrapped cause in the message, where
    // reading the same id answers 404. The repeat check below also answers 500, but keeps the
    // cause to the log and sends a fixed text.
    auto missing = call("POST", "/api/quizzes/4242/submit", "{}");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body,
              R"({"success":false,"message":"failed to get quiz for submission: no rows in result set"})");
    EXPECT_EQ(logged(missing),
              "ERROR: Failed to submit quiz: failed to get quiz for submission: no rows in result set");

    auto missingCheck = call("GET", "/api/quizzes/4242/can-repeat");
    EXPECT_EQ(missingCheck.status, 500);
    EXPECT_EQ(missingCheck.body, R"({"success":false,"message":"Failed to check quiz status"})");
    EXPECT_EQ(logged(missingCheck),
              "ERROR: Failed to check if quiz can be repeated: failed to get quiz: no rows in result set");
}

TEST_F(QuizHandlerTest, StaffCreateUpdateDelete) {
    // An empty object is enough to create a quiz: the title is empty, the reward is 0 and the quiz
    // starts active.
    auto created = call("POST", "/api/admin/quizzes", "{}", kAdminID);
    ASSERT_EQ(created.status, 201) << created.body;
    auto data = created.json.at("data");
    EXPECT_EQ(created.json.at("message"), "Quiz created successfully");
    EXPECT_EQ(data.at("title"), "");
    EXPECT_EQ(data.at("reward_stars"), 0);
    EXPECT_EQ(data.at("is_active"), true);
    EXPECT_FALSE(data.as_object().contains("created_by"));
    const auto id = std::to_string(data.at("id").as_int64());

    EXPECT_EQ(call("POST", "/api/admin/quizzes", "{", kAdminID).body,
              R"({"success":false,"message":"Cannot parse JSON"})");

    // The body tries to set an id and a creator. The id in the path wins, and no creator shows in
    // the reply.
    auto updated = call("PUT", "/api/admin/quizzes/" + id, R"({"title":"T","created_by":5,"id":999})", kAdminID);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.json.at("message"), "Quiz updated successfully");
    // The body leaves is_active out and the quiz turns inactive, so an update does not keep the
    // stored value of a missing field. A client that only wants a new title must send the flag as
    // well.
    EXPECT_EQ(updated.json.at("data").at("is_active"), false);
    EXPECT_EQ(updated.json.at("data").at("title"), "T");
    EXPECT_EQ(updated.json.at("data").at("id").as_int64(), std::stoll(id));
    EXPECT_FALSE(updated.json.at("data").as_object().contains("created_by"));

    // A question's quiz comes from the path.
    auto question = call("POST", "/api/admin/quizzes/" + id + "/questions",
                         R"({"quiz_id":999,"id":5,"text":"Q","type":"single","order_index":1,)"
                         R"("options":[{"id":1,"text":"a","is_correct":true},{"id":2,"text":"b","is_correct":false}]})",
                         kAdminID);
    ASSERT_EQ(question.status, 201) << question.body;
    EXPECT_EQ(question.json.at("message"), "Question created successfully");
    EXPECT_EQ(question.json.at("data").at("quiz_id").as_int64(), std::stoll(id));
    // The id 5 in the body is not taken over; the stored question gets its own.
    EXPECT_NE(question.json.at("data").at("id"), 5);

    // Puts an attempt on the quiz so that the deletion at the end of the table has one to leave
    // behind.
    Exec(*s.db, "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned) VALUES (42, " + id + ", 0, 0)");
    // The rows run in order on one quiz, and the successful delete must stay last because earlier
    // rows still need that quiz. Rows with a bad id also carry a broken body such as "{", and
    // still answer "Invalid quiz ID": the id is checked before the body is parsed.
    struct Case {
        const char* name;
        std::string method, target, body;
        int status;
        const char* reply;
        const char* log;
    } cases[] = {
        {"update, bad id", "PUT", "/api/admin/quizzes/abc", "{", 400,
         R"({"success":false,"message":"Invalid quiz ID"})", ""},
        {"update, bad body", "PUT", "/api/admin/quizzes/" + id, "[", 400,
         R"({"success":false,"message":"Cannot parse JSON"})", ""},
        {"update, missing", "PUT", "/api/admin/quizzes/4242", "{}", 500,
         R"({"success":false,"message":"quiz not found"})", "ERROR: Failed to update quiz: quiz not found"},
        {"delete, bad id", "DELETE", "/api/admin/quizzes/1.5", "", 400,
         R"({"success":false,"message":"Invalid quiz ID"})", ""},
        {"delete, missing", "DELETE", "/api/admin/quizzes/4242", "", 500,
         R"({"success":false,"message":"quiz not found"})", "ERROR: Failed to delete quiz: quiz not found"},
        {"question, bad quiz id", "POST", "/api/admin/quizzes/x/questions", "{", 400,
         R"({"success":false,"message":"Invalid quiz ID"})", ""},
        {"question, bad body", "POST", "/api/admin/quizzes/" + id + "/questions", "{", 400,
         R"({"success":false,"message":"Cannot parse JSON"})", ""},
        {"question, one option", "POST", "/api/admin/quizzes/" + id + "/questions",
         R"({"text":"Q","options":[{"id":1,"is_correct":true}]})", 500,
         R"({"success":false,"message":"question must have at least two options"})",
         "ERROR: Failed to create question: question must have at least two options"},
        {"delete", "DELETE", "/api/admin/quizzes/" + id, "", 200,
         R"({"success":true,"message":"Quiz deleted successfully"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call(c.method, c.target, c.body, kAdminID);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.reply);
        // The whole line is compared. Refusals with 400 expect no log, while those with 500 repeat
        // their message after the name of the failed action.
        EXPECT_EQ(logged(a), c.log);
    }
    // Deleting the quiz takes its question with it, but the attempt inserted above stays, so a
    // user's history outlives the quiz.
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes"), 0);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions"), 0);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 1);

    // A storage failure of the creation answers a fixed text and logs the cause.
    Exec(*s.db, "ALTER TABLE quizzes RENAME TO quizzes_gone");
    // Unlike the 500 answers in the table, which show the service's message, this one hides the
    // database's text from the caller and leaves it to the log.
    auto broken = call("POST", "/api/admin/quizzes", "{}", kAdminID);
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"success":false,"message":"Failed to create quiz"})");
    EXPECT_EQ(logged(broken).rfind("ERROR: Failed to create quiz: ", 0), 0u) << broken.log;
}

// A service whose quiz read fails with a wrapped no-rows error.
class wrappedNoRows final : public service::QuizService {
public:
    base::Result<models::Quiz> GetQuizByID(const base::Context&, std::int64_t) override {
        // Two layers lie around the no-rows error, so a handler that looked only at the outermost
        // error would not find it.
        return base::Fail(base::Wrap("outer", base::Wrap("inner", base::NoRows())));
    }
    base::Result<models::CanRepeatResponse> CanUserRepeatQuiz(const base::Context&, std::int64_t,
                                                              std::int64_t) override {
        // The remaining operations fail with a plain error that is not a no-rows one, so a route
        // that called one of them by mistake could not produce the expected 404.
        return base::Fail("unused");
    }
    base::Result<models::Quiz> CreateQuiz(const base::Context&, models::Quiz) override { return base::Fail("unused"); }
    base::Result<void> DeleteQuiz(const base::Context&, std::int64_t) override { return base::Fail("unused"); }
    base::Result<std::vector<models::Quiz>> ListActiveQuizzes(const base::Context&) override {
        return base::Fail("unused");
    }
    base::Result<std::vector<models::Quiz>> ListAllQuizzes(const base::Context&) override {
        return base::Fail("unused");
    }
    base::Result<models::QuizAttempt> SubmitQuiz(const base::Context&, std::int64_t, std::int64_t,
                                                 models::SubmissionRequest) override {
        return base::Fail("unused");
    }
    base::Result<models::Quiz> UpdateQuiz(const base::Context&, std::int64_t, models::Quiz) override {
        return base::Fail("unused");
    }
};

class QuizHandlerNoRowsTest : public testsupport::AppTest {
protected:
    // Replaces only the quiz service. The request in the test still passes through the signed
    // caller, the mounted route and the real handler, so it is the handler's reading of the error
    // that is tested.
    wiring::Overrides overrides() override {
        wiring::Overrides o;
        o.services.quiz = std::make_shared<wrappedNoRows>();
        return o;
    }
};

TEST_F(QuizHandlerNoRowsTest, NotFoundIsRecognisedThroughWrapping) {
    auto a = sendLogged(42, "GET", "/api/quizzes/1");
    // The quiz's absence comes from the substitute service and not from the database. An error not
    // recognised as no rows would fall to the 500 answer for a failed read.
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"success":false,"message":"Quiz not found"})");
    // A recognised missing row is an ordinary answer, so the wrapped error must not reach the log.
    EXPECT_EQ(logged(a), "");
}

}  // namespace
