// The bounds of what is stored (text lengths, questions per quiz, options
// per question) on the staff create and update routes, and the submission
// decoder bounded by the largest quiz, through the routes as the server
// mounts them.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/models/limits.h"
#include "app/models/models.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "support/app.h"

namespace {

using Answer = testsupport::Envelope;
using testsupport::kAdminID;
using testsupport::kOperatorID;
using testsupport::kUserID;

// `n` characters of two bytes each: the bound is on characters, not bytes.
std::string chars(std::size_t n) {
    // Each é takes two bytes in UTF-8, so 1,000 characters are 2,000 bytes. A bound that counted
    // bytes would refuse a text that is still within its limit.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "é";
    return s;
}

std::string quizBody(const std::string& title, const std::string& description) {
    // The other fields hold acceptable values, so a refusal can only come from the title or the
    // description.
    boost::json::object o{{"title", title}, {"description", description}, {"reward_stars", 5},
                          {"can_repeat", true}, {"is_active", true}};
    return boost::json::serialize(o);
}

std::string rewardBody(const std::string& title, const std::string& description, const std::string& instructions,
                       const std::string& delivery) {
    // Price 3 passes the check for a positive price, which leaves the four texts as the one
    // possible reason for a refusal.
    boost::json::object o{{"title", title},       {"description", description}, {"instructions", instructions},
                          {"delivery_type", delivery}, {"price_stars", 3},          {"stock", -1},
                          {"is_active", true}};
    return boost::json::serialize(o);
}

std::string questionBody(const std::string& text, std::size_t options, const std::string& optionText = "o") {
    // Option ids count from 1 and the first option alone is marked correct, which suits type
    // "single". The same text is used for each option, so an overlong text is too long in all of
    // them.
    boost::json::array opts;
    for (std::size_t i = 0; i < options; ++i)
        opts.push_back(boost::json::object{{"id", i + 1}, {"text", optionText}, {"is_correct", i == 0}});
    return boost::json::serialize(
        boost::json::object{{"text", text}, {"type", "single"}, {"options", opts}, {"order_index", 0}});
}

class StoredLimits : public testsupport::UserAppTest {
protected:
    // Returns 0 if creation fails, so that no id is read from an answer without data. EXPECT is
    // used because ASSERT needs a function returning void.
    std::int64_t newQuiz() {
        Answer a = send(kOperatorID, "POST", "/api/admin/quizzes", quizBody("Q", "d"));
        EXPECT_EQ(a.status, 201) << a.body;
        return a.status == 201 ? a.data().at("id").as_int64() : 0;
    }
};

// The expected messages below spell out 1000, 10000, 20 and 200. Changing a limit in the models
// means changing those texts too.
constexpr std::size_t kShort = models::kMaxShortTextChars;
constexpr std::size_t kLong = models::kMaxLongTextChars;

TEST_F(StoredLimits, TextsAtTheirBoundAreStoredAndOneCharacterMoreIsRefused) {
    const std::int64_t quiz = newQuiz();
    // A lambda called on the spot, so the id can be const. As in newQuiz, a failed creation is
    // reported and gives 0.
    const std::int64_t reward = [&] {
        Answer a = send(kOperatorID, "POST", "/api/admin/rewards", rewardBody("R", "d", "i", "digital"));
        EXPECT_EQ(a.status, 201) << a.body;
        return a.status == 201 ? a.data().at("id").as_int64() : 0;
    }();
    const std::string q = "/api/admin/quizzes/" + std::to_string(quiz);
    const std::string qs = q + "/questions";
    const std::string r = "/api/admin/rewards/" + std::to_string(reward);
    // Each case sends two requests to the same target: a body exactly at the bound, which must be
    // accepted, and one just beyond it, which must be refused.
    struct Case {
        const char* name;
        std::int64_t as;
        const char* method;
        std::string target;
        std::string body;
        int okStatus;     // at the bound
        std::string overBody;  // one character over it
        std::string message;
    };
    // The names ending in 1 hold one character more than the bound, 1,001 and 10,001.
    const std::string s = chars(kShort), s1 = chars(kShort + 1), l = chars(kLong), l1 = chars(kLong + 1);
    // The delivery type is held to the long bound, not the short one. The option text case makes
    // both options too long and expects the first to be named, counting from 0. The operator does
    // the creating and the admin the updating, so both staff roles are covered.
    const std::vector<Case> cases = {
        {"quiz title, create", kOperatorID, "POST", "/api/admin/quizzes", quizBody(s, "d"), 201, quizBody(s1, "d"),
         "title is longer than 1000 characters"},
        {"quiz description, create", kOperatorID, "POST", "/api/admin/quizzes", quizBody("t", l), 201,
         quizBody("t", l1), "description is longer than 10000 characters"},
        {"quiz title, update", kAdminID, "PUT", q, quizBody(s, l), 200, quizBody(s1, "d"),
         "title is longer than 1000 characters"},
        {"quiz description, update", kAdminID, "PUT", q, quizBody("t", l), 200, quizBody("t", l1),
         "description is longer than 10000 characters"},
        {"reward title, create", kOperatorID, "POST", "/api/admin/rewards", rewardBody(s, "d", "i", "digital"), 201,
         rewardBody(s1, "d", "i", "digital"), "title is longer than 1000 characters"},
        {"reward description, create", kOperatorID, "POST", "/api/admin/rewards", rewardBody("t", l, "i", "digital"),
         201, rewardBody("t", l1, "i", "digital"), "description is longer than 10000 characters"},
        {"reward instructions, update", kAdminID, "PUT", r, rewardBody("t", "d", l, "digital"), 200,
         rewardBody("t", "d", l1, "digital"), "instructions is longer than 10000 characters"},
        {"reward delivery type, update", kAdminID, "PUT", r, rewardBody("t", "d", "i", l), 200,
         rewardBody("t", "d", "i", l1), "delivery_type is longer than 10000 characters"},
        {"question text, create", kOperatorID, "POST", qs, questionBody(s, 2), 201, questionBody(s1, 2),
         "text is longer than 1000 characters"},
        {"option text, create", kOperatorID, "POST", qs, questionBody("t", 2, s), 201, questionBody("t", 2, s1),
         "options[0].text is longer than 1000 characters"},
        {"options, create", kOperatorID, "POST", qs, questionBody("t", models::kMaxOptionsPerQuestion), 201,
         questionBody("t", models::kMaxOptionsPerQuestion + 1), "question cannot have more than 20 options"},
    };
    // The accepted body goes first, which shows that the target, the caller and the other fields
    // are in order before the refusal is tested.
    for (const auto& c : cases) {
        Answer ok = send(c.as, c.method, c.target, c.body);
        EXPECT_EQ(ok.status, c.okStatus) << c.name << ": " << ok.body.substr(0, 300);
        Answer over = sendLogged(c.as, c.method, c.target, c.overBody);
        EXPECT_EQ(over.status, 400) << c.name;
        EXPECT_EQ(over.message(), c.message) << c.name;
        EXPECT_EQ(over.log.find("ERROR"), std::string::npos) << c.name << ": a refusal is not logged as a failure";
    }
    // A refused update leaves the stored row as it was.
    EXPECT_EQ(count("SELECT count(*) FROM quizzes WHERE char_length(title) > 1000 OR char_length(description) > 10000"),
              0);
    // The last accepted update set the title to "t", one character. The count above covers every
    // quiz, including those the create cases added.
    EXPECT_EQ(count("SELECT char_length(title) FROM quizzes WHERE id = " + std::to_string(quiz)), 1);

    // A question update is held to the same bounds.
    Answer created = send(kOperatorID, "POST", qs, questionBody("t", 2));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string qu = "/api/admin/questions/" + std::to_string(created.data().at("id").as_int64());
    // Exactly at the bound is accepted on update as well; the next request has one option too many
    // and must be refused.
    EXPECT_EQ(send(kAdminID, "PUT", qu, questionBody(s, 2)).status, 200);
    Answer over = send(kAdminID, "PUT", qu, questionBody("t", models::kMaxOptionsPerQuestion + 1));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.message(), "question cannot have more than 20 options");
}

// Questions added at the same time cannot take a quiz past its bound.
TEST_F(StoredLimits, AQuizHoldsAtMostItsQuestionsEvenUnderConcurrentCreation) {
    const std::int64_t quiz = newQuiz();
    // 200 - 5 = 195 questions are already stored, which leaves five places for the twelve requests
    // below.
    const std::size_t before = models::kMaxQuestionsPerQuiz - 5;
    // One statement writes the rows directly, with generate_series supplying the order index from
    // 1 to 195, instead of sending 195 requests.
    exec("INSERT INTO questions (quiz_id, text, type, options, order_index) SELECT " + std::to_string(quiz) +
         ", 'q', 'single', NULL, g FROM generate_series(1, " + std::to_string(before) + ") g");
    const std::string target = "/api/admin/quizzes/" + std::to_string(quiz) + "/questions";
    constexpr int kAtOnce = 12;
    // Holds the threads until all twelve have arrived, so their requests overlap as much as
    // possible. The count must equal the number of threads started, or they would wait forever.
    std::barrier start(kAtOnce);
    // Sized before the threads start, so nothing is reallocated while they write. Each thread
    // writes to its own index, which needs no lock.
    std::vector<int> statuses(kAtOnce);
    std::vector<std::string> messages(kAtOnce);
    std::vector<std::thread> ts;
    for (int i = 0; i < kAtOnce; ++i)
        ts.emplace_back([&, i] {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            start.arrive_and_wait();
            Answer a = testsupport::SendTo(*app_, kOperatorID, "POST", target, questionBody("t", 2));
            statuses[i] = a.status;
            messages[i] = a.message();
        });
    // All threads must have finished before the results are read. The expectations are checked
    // after this point, on the main thread.
    for (auto& t : ts) t.join();
    int created = 0;
    for (int i = 0; i < kAtOnce; ++i) {
        if (statuses[i] == 201) {
            ++created;
            continue;
        }
        EXPECT_EQ(statuses[i], 400) << messages[i];
        EXPECT_EQ(messages[i], "quiz cannot have more than 200 questions");
    }
    // Exactly five succeed and seven are refused. More would mean that two requests had counted
    // the same free place, fewer that a request was turned away while there was still room.
    EXPECT_EQ(created, 5);
    // Counts the stored rows too, so the limit holds in the table and not just in the answers.
    EXPECT_EQ(count("SELECT count(*) FROM questions WHERE quiz_id = " + std::to_string(quiz)),
              static_cast<std::int64_t>(models::kMaxQuestionsPerQuiz));
}

class SubmissionBounds : public testsupport::UserAppTest {};

// Beyond the largest quiz a submission is refused with the usual messages
// before any quiz is read (quiz 4242 does not exist), and what the decoder
// builds stays within one element beyond each bound.
TEST_F(SubmissionBounds, RefusedBeforeTheQuizIsReadAndDecodedOnlyToItsBounds) {
    // Bodies a route's limit lets through (the route refuses larger ones
    // before reading them), and one as large as the server's whole limit
    // for the decoder alone.
    auto answers = [](int n) {
        // answers(3) gives {"answers":[{},{},{}]}.
        std::string out = R"({"answers":[)";
        for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
        return out + "]}";
    };
    const std::string many = answers(1'000);
    // A single answer with the option ids 0 to 999, far beyond the 20 options a question can have.
    // The expected message names its question, 7.
    std::string wide = R"({"answers":[{"question_id":7,"option_ids":[)";
    for (int i = 0; i < 1'000; ++i) wide += (i ? "," : "") + std::to_string(i);
    wide += "]}]}";
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"1,000 empty answers", many, "submission has more answers than the quiz has questions"},
        {"1,000 option ids", wide, "answer to question 7 has more option ids than the question has options"},
    };
    for (const auto& c : cases) {
        // Quiz 4242 does not exist, so reading it first would give the 500 expected at the end of
        // this test. A 400 shows that the bounds were checked before that.
        Answer a = sendLogged(kUserID, "POST", "/api/quizzes/4242/submit", c.body);
        EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
        EXPECT_EQ(a.message(), c.message) << c.name;
        EXPECT_EQ(a.log.find("ERROR"), std::string::npos) << c.name << ": " << a.log;
    }

    // The decoder keeps one element beyond each bound, and checks the rest.
    const std::string huge = answers(1'398'000);  // 4 MiB of empty answers
    auto decoded = json::Decode<models::SubmissionRequest>(huge);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // 201 elements, not 200. The one extra is what lets a submission with too many answers be told
    // from one that is exactly full, while the other elements take no memory in the result.
    EXPECT_EQ(decoded->Answers->size(), models::kMaxQuestionsPerQuiz + 1);
    auto options = json::Decode<models::SubmissionRequest>(wide);
    ASSERT_TRUE(options) << options.error().message;
    // The same rule for option ids: 21 are kept out of 1,000.
    EXPECT_EQ((*options->Answers)[0].OptionIDs->size(), models::kMaxOptionsPerQuestion + 1);
    // Cuts off the closing "]}" and adds a bad element at the very end. Decoding must fail, so
    // elements past the bound are still checked as JSON although they are not kept.
    EXPECT_FALSE(json::Decode<models::SubmissionRequest>(huge.substr(0, huge.size() - 2) + ",x]}"));

    // The largest submission any stored quiz can take fits the stated size
    // and passes the decoder whole.
    std::string largest = R"({"answers":[)";
    // The smallest 64-bit number, which with its sign takes 20 characters, the longest an id can
    // be written.
    const std::string id = "-9223372036854775808";
    for (std::size_t q = 0; q < models::kMaxQuestionsPerQuiz; ++q) {
        // Each answer takes 471 bytes: 15 + 20 for the question id, 15 to open the list, 20 ids of
        // 20 characters with 19 commas (419), and 2 to close. With 200 answers, 199 commas and the
        // 14 bytes around them that makes 94,413 bytes.
        largest += (q ? "," : "") + std::string(R"({"question_id":)") + id + R"(,"option_ids":[)";
        for (std::size_t o = 0; o < models::kMaxOptionsPerQuestion; ++o) largest += (o ? "," : "") + id;
        largest += "]}";
    }
    largest += "]}";
    // Raising a limit on questions or options makes this text longer, so the stated size has to
    // grow with it.
    EXPECT_LE(largest.size(), models::kMaxSubmissionJSONBytes);
    auto whole = json::Decode<models::SubmissionRequest>(largest);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->Answers->size(), models::kMaxQuestionsPerQuiz);
    // The last answer is checked because anything cut short would show there first.
    EXPECT_EQ(whole->Answers->back().OptionIDs->size(), models::kMaxOptionsPerQuestion);

    // Within the bounds the refusals stay those of the quiz read.
    Answer missing = send(kUserID, "POST", "/api/quizzes/4242/submit", R"({"answers":[{"question_id":1}]})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.message(), "failed to get quiz for submission: no rows in result set");
}

}  // namespace
