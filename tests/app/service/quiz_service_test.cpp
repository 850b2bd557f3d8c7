// The quiz service against a real database: catalogue operations, scoring
// and stars through stored attempts and balances, the repeat rules with
// attempt times set in the database, and rollback of the submission.
#include <gtest/gtest.h>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Ans;
using testsupport::Balance;
using testsupport::Int;
using testsupport::Exec;
using testsupport::Opt;
using models::Option;
using models::UserAnswer;

class QuizServiceTest : public testsupport::StackTest {
protected:
    // Returns only the query text. Callers pass it to Int before and after a submission, so each
    // count is taken at that moment.
    std::string attemptsOf(std::int64_t user, std::int64_t quiz) {
        return "SELECT count(*) FROM quiz_attempts WHERE user_id = " + std::to_string(user) +
               " AND quiz_id = " + std::to_string(quiz);
    }
    // Writes the row directly, so neither the repeat rule nor the crediting of stars runs. The
    // interval is pasted into a quoted SQL literal and must be text PostgreSQL accepts, such as
    // "23 hours 59 minutes".
    void attemptAgo(std::int64_t user, std::int64_t quiz, const std::string& interval) {
        Exec(*s.db, "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at) VALUES (" +
                        std::to_string(user) + ", " + std::to_string(quiz) + ", 0, 0, now() - interval '" + interval +
                        "')");
    }
    // std::nullopt gives a submission with absent answers, which the service keeps apart from an
    // empty list.
    models::SubmissionRequest submission(fields::List<UserAnswer> answers) {
        return models::SubmissionRequest{answers};
    }
    base::Context ctx;
};

// ---------------------------------------------------------------- catalogue

TEST_F(QuizServiceTest, GetQuizByIDAttachesQuestionsAndPassesNoRowsThrough) {
    auto quiz = testsupport::MakeQuiz(s, 10, false, std::nullopt, {{Opt(2, true), Opt(1, false)}, {Opt(3, true)}});
    // Being inactive does not hide a quiz from GetQuizByID; the flag just comes back false.
    Exec(*s.db, "UPDATE quizzes SET is_active = false");
    auto got = s.quizService->GetQuizByID(ctx, quiz.ID);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->Questions);
    ASSERT_EQ(got->Questions->size(), 2u);
    EXPECT_FALSE(got->IsActive);
    // Option 2 was given before option 1, so this text shows that the order given is kept and
    // options are not sorted by id.
    EXPECT_NE(json::Encode(*got).find(R"("options":[{"id":2,"text":"o2","is_correct":true},)"), std::string::npos);

    auto bare = testsupport::MakeQuiz(s, 10, false, std::nullopt, {});
    auto empty = s.quizService->GetQuizByID(ctx, bare.ID);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->Questions);
    EXPECT_TRUE(empty->Questions->empty());
    // A quiz without questions holds a present but empty list, and the JSON leaves the field out
    // instead of writing [].
    EXPECT_EQ(json::Encode(*empty).find("questions"), std::string::npos);

    auto missing = s.quizService->GetQuizByID(ctx, 4242);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no rows in result set");  // not wrapped
    EXPECT_TRUE(base::IsNoRows(missing.error()));
}

TEST_F(QuizServiceTest, UpdateAndDeleteOfAMissingQuizWriteNothing) {
    auto upd = s.quizService->UpdateQuiz(ctx, 4242, models::Quiz{});
    ASSERT_FALSE(upd);
    EXPECT_EQ(upd.error().message, "quiz not found");
    auto del = s.quizService->DeleteQuiz(ctx, 4242);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, "quiz not found");
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quizzes"), 0);

    // Any other failure of the first read is wrapped.
    Exec(*s.db, "ALTER TABLE quizzes RENAME TO quizzes_gone");
    // With the table renamed, the read fails for a reason other than a missing row, so id 1 need
    // not exist and the message must not be "quiz not found".
    upd = s.quizService->UpdateQuiz(ctx, 1, models::Quiz{});
    ASSERT_FALSE(upd);
    // rfind with position 0 returns 0 only when the message starts with the prefix. The rest is
    // the database's text and is not fixed here.
    EXPECT_EQ(upd.error().message.rfind("failed to get existing quiz: ", 0), 0u) << upd.error().message;
    del = s.quizService->DeleteQuiz(ctx, 1);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message.rfind("failed to get existing quiz: ", 0), 0u) << del.error().message;
}

TEST_F(QuizServiceTest, UpdateReplacesAndDeleteRemovesQuestions) {
    auto quiz = testsupport::MakeQuiz(s, 10, false, std::nullopt, {{Opt(1, true)}});
    // Only the title is filled in. The update takes the record as a whole, so IsActive comes back
    // false from this edit.
    models::Quiz edit;
    edit.Title = "renamed";
    auto updated = s.quizService->UpdateQuiz(ctx, quiz.ID, edit);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->Title, "renamed");
    EXPECT_FALSE(updated->IsActive);
    // Unlike GetQuizByID, the update returns the quiz without its question list.
    EXPECT_FALSE(updated->Questions.has_value());

    ASSERT_TRUE(s.quizService->DeleteQuiz(ctx, quiz.ID));
    // The quiz was made with one question, so zero rows shows that its questions went with it.
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM questions"), 0);
}

// ---------------------------------------------------------------- scoring

TEST_F(QuizServiceTest, ScoringTable) {
    using Qs = std::vector<std::vector<Option>>;
    const auto n = [](int count) {  // `count` questions, each with option 1 correct and 2 wrong
        Qs qs;
        for (int i = 0; i < count; ++i) qs.push_back({Opt(1, true), Opt(2, false)});
        return qs;
    };
    // Answers refer to questions by their position in the quiz; -1 names a
    // question of another quiz.
    struct A {
        int question;
        // std::nullopt is stored as null and an empty vector as []. Neither ever counts as
        // correct.
        fields::List<std::int64_t> ids;
    };
    struct Case {
        const char* name;
        Qs questions;
        std::int64_t reward;
        std::optional<std::vector<A>> answers;
        // Stars are the share of correct questions as a floating-point number, times the reward,
        // cut toward zero. 7 of 10 with 90 gives 0.7 * 90 = 62.99..., so 62, and 1 of 49 with 49
        // gives 0.99..., so 0. Multiplying first would give 63 and 1, so the order of the two
        // steps is part of the expected result.
        std::int64_t score, stars;
        const char* stored;  // the stored answers as JSON with positions for ids, "" for SQL NULL
    };
    // Option 1 is the only correct one in the questions built by n, so answering the first k of
    // them scores exactly k.
    const auto firstK = [](int k) {
        std::vector<A> as;
        for (int i = 0; i < k; ++i) as.push_back({i, std::vector<std::int64_t>{1}});
        return as;
    };
    // The correct ids are listed as 5, 2, so neither this order nor the order in an answer may
    // decide a match.
    const Qs twoFive = {{Opt(5, true), Opt(2, true), Opt(7, false)}};
    // An answer scores only when its sorted ids equal the sorted correct ids: [5,2] does, while
    // [2], [2,5,7] and [2,2,5] earn nothing, not even a part. Sorting also shows in what is
    // stored, for wrong answers and for a second answer that is not judged. Ids stay as sent when
    // the question has no correct option or belongs to another quiz.
    std::vector<Case> cases = {
        {"all correct", n(4), 100, firstK(4), 4, 100, nullptr},
        {"7 of 10 with 90", n(10), 90, firstK(7), 7, 62, nullptr},
        {"2 of 3 with 10", n(3), 10, firstK(2), 2, 6, nullptr},
        {"1 of 49 with 49", n(49), 49, firstK(1), 1, 0, nullptr},
        {"negative reward", n(2), -10, firstK(1), 1, -5, nullptr},
        {"[5,2] matches {2,5} and is stored sorted", twoFive, 10, std::vector<A>{{0, std::vector<std::int64_t>{5, 2}}},
         1, 10, R"([{"question_id":Q0,"option_ids":[2,5]}])"},
        {"[2] is partial", twoFive, 10, std::vector<A>{{0, std::vector<std::int64_t>{2}}}, 0, 0, nullptr},
        {"[2,5,7] has an extra", twoFive, 10, std::vector<A>{{0, std::vector<std::int64_t>{7, 5, 2}}}, 0, 0,
         R"([{"question_id":Q0,"option_ids":[2,5,7]}])"},
        {"[2,2,5] repeats an id", twoFive, 10, std::vector<A>{{0, std::vector<std::int64_t>{5, 2, 2}}}, 0, 0,
         R"([{"question_id":Q0,"option_ids":[2,2,5]}])"},
        {"null option ids", twoFive, 10, std::vector<A>{{0, std::nullopt}}, 0, 0,
         R"([{"question_id":Q0,"option_ids":null}])"},
        {"all options wrong: never correct, ids kept as sent", Qs{{Opt(2, false), Opt(1, false)}, {Opt(1, true)}}, 10,
         std::vector<A>{{0, std::vector<std::int64_t>{}}, {0, std::vector<std::int64_t>{2, 1}}}, 0, 0,
         R"([{"question_id":Q0,"option_ids":[]},{"question_id":Q0,"option_ids":[2,1]}])"},
        {"another quiz's question is ignored but stored as sent", n(2), 10,
         std::vector<A>{{-1, std::vector<std::int64_t>{2, 1}}, {0, std::vector<std::int64_t>{1}}}, 1, 5,
         R"([{"question_id":QX,"option_ids":[2,1]},{"question_id":Q0,"option_ids":[1]}])"},
        {"a repeated answer to one question scores once", n(2), 10,
         std::vector<A>{{0, std::vector<std::int64_t>{1}}, {0, std::vector<std::int64_t>{1}}}, 1, 5, nullptr},
        {"the first answer to a question is the one judged", Qs{twoFive[0], {Opt(1, true)}}, 10,
         std::vector<A>{{0, std::vector<std::int64_t>{2}}, {0, std::vector<std::int64_t>{5, 2}}}, 0, 0,
         R"([{"question_id":Q0,"option_ids":[2]},{"question_id":Q0,"option_ids":[2,5]}])"},
        {"empty answers", n(2), 10, std::vector<A>{}, 0, 0, "[]"},
        {"absent answers", n(2), 10, std::nullopt, 0, 0, ""},
    };

    // Both options are correct here, so the answer [2,1] would score in its own quiz. Submitted
    // elsewhere it must add no point and must not be sorted.
    auto foreign = testsupport::MakeQuiz(s, 1, true, std::nullopt, {{Opt(2, true), Opt(1, true)}});
    std::int64_t user = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user and a new quiz for each case keep balances apart and let every submission be
        // a first attempt, as the quizzes are not repeatable.
        ++user;
        testsupport::AddUser(*s.db, user, 3);
        auto quiz = testsupport::MakeQuiz(s, c.reward, false, std::nullopt, c.questions);
        auto qid = [&](int pos) { return pos < 0 ? (*foreign.Questions)[0].ID : (*quiz.Questions)[pos].ID; };
        fields::List<UserAnswer> answers;
        if (c.answers) {
            // Makes the list present even when the case has no entries. Without it "empty answers"
            // would be sent as absent and stored as SQL NULL instead of [].
            answers.emplace();
            for (const auto& a : *c.answers) answers->push_back(UserAnswer{qid(a.question), a.ids});
        }
        // Encoded before the call, this is the expected result for cases whose stored text is
        // nullptr, meaning that the answers come back as they went in.
        auto sent = json::Encode(answers);

        auto attempt = s.quizService->SubmitQuiz(ctx, user, quiz.ID, submission(answers));
        ASSERT_TRUE(attempt) << attempt.error().message;
        EXPECT_EQ(attempt->Score, c.score);
        EXPECT_EQ(attempt->StarsEarned, c.stars);
        EXPECT_GT(attempt->ID, 0);
        EXPECT_EQ(attempt->UserID, user);
        EXPECT_EQ(attempt->QuizID, quiz.ID);
        // The user starts with 3 stars. Negative stars are recorded on the attempt but not taken
        // from the balance: the reward of -10 gives -5 on the attempt and leaves the balance at 3.
        EXPECT_EQ(Balance(*s.db, user), 3 + (c.stars > 0 ? c.stars : 0));

        std::string want = c.stored ? c.stored : sent;
        // Puts the real question ids in place of the tags, which are known only once the quizzes
        // exist. The search restarts from the beginning after each replacement and ends because an
        // id is a number and cannot contain a tag.
        for (auto [tag, pos] : {std::pair<std::string, int>{"Q0", 0}, {"QX", -1}})
            for (auto at = want.find(tag); at != std::string::npos; at = want.find(tag))
                want.replace(at, tag.size(), std::to_string(qid(pos)));
        if (c.answers) {
            EXPECT_EQ(json::Encode(attempt->Answers), want);
        } else {
            EXPECT_FALSE(attempt->Answers.has_value());
        }
        auto stored = s.attemptRepo->GetLatestByUserIDAndQuizID(ctx, user, quiz.ID);
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(json::Encode(*stored), json::Encode(*attempt));
        // SQL NULL is read as an empty string, while an empty list reads as "[]". The two sides
        // therefore agree only if NULL is stored for absent answers and for nothing else.
        EXPECT_EQ(testsupport::Scalar(*s.db, "SELECT coalesce(answers::text, '') FROM quiz_attempts WHERE id = " +
                                                 std::to_string(attempt->ID)) == "",
                  !c.answers.has_value());
    }
}

// A submission holds at most one answer per question and per answer at most
// as many option ids as its question has options (as many as the largest
// question for an answer naming no question of the quiz); anything more is
// refused before the repeat rule is looked at and before anything is written.
TEST_F(QuizServiceTest, SubmissionsOutOfProportionToTheQuizAreRefused) {
    // The questions have three options and one, so a limit taken from the wrong question would
    // show. With no cooldown, the repeat rule refuses nothing here.
    auto quiz = testsupport::MakeQuiz(s, 10, true, std::nullopt,
                                      {{Opt(1, true), Opt(2, false), Opt(3, false)}, {Opt(1, true)}});
    const auto q0 = (*quiz.Questions)[0].ID, q1 = (*quiz.Questions)[1].ID;
    const std::int64_t other = q1 + 1000;
    // The answer limit is a plain count against the quiz's two questions, so naming one question
    // twice passes and a third answer does not. Ids are counted with their repeats: {1, 1} is too
    // many for the question with one option. For the unknown question the largest one sets the
    // limit, so three ids pass and four do not.
    struct Case {
        const char* name;
        std::vector<UserAnswer> answers;
        std::string refusal;  // "" when accepted
    } cases[] = {
        {"one answer per question", {Ans(q0, {1, 2, 3}), Ans(q1, {1})}, ""},
        {"a question's answer given twice", {Ans(q0, {1}), Ans(q0, {1})}, ""},
        {"more answers than questions",
         {Ans(q0, {1}), Ans(q1, {1}), Ans(q1, {1})},
         "submission has more answers than the quiz has questions"},
        {"more ids than the question's options",
         {Ans(q1, {1, 1})},
         "answer to question " + std::to_string(q1) + " has more option ids than the question has options"},
        {"repeated ids count",
         {Ans(q0, {1, 1, 1, 1})},
         "answer to question " + std::to_string(q0) + " has more option ids than the question has options"},
        {"another quiz's question: up to the largest question", {Ans(other, {9, 8, 7})}, ""},
        {"another quiz's question: beyond it",
         {Ans(other, {9, 8, 7, 6})},
         "answer to question " + std::to_string(other) + " has more option ids than the question has options"},
    };
    std::int64_t user = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++user;
        testsupport::AddUser(*s.db, user, 0);
        auto r = s.quizService->SubmitQuiz(ctx, user, quiz.ID, submission(c.answers));
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.refusal);
        // Callers can recognise this kind of refusal by the error's kind, without comparing the
        // message, which varies with the question id.
        EXPECT_TRUE(r.error().is(service::kInvalidSubmission));
        // The count is limited to this user because the accepted cases have already left attempts
        // on the same quiz.
        EXPECT_EQ(Int(*s.db, attemptsOf(user, quiz.ID)), 0);
        EXPECT_EQ(Balance(*s.db, user), 0);
    }
    // An absent or empty list is always within bounds.
    EXPECT_TRUE(s.quizService->SubmitQuiz(ctx, 800, quiz.ID, submission(std::nullopt)));
    // The same user submits twice in a row, which works only because the quiz is repeatable
    // without a cooldown.
    EXPECT_TRUE(s.quizService->SubmitQuiz(ctx, 800, quiz.ID, submission(std::vector<UserAnswer>{})));
}

// The repeat rule and the history never read the answers document: an
// attempt whose stored answers no longer decode (or are megabytes long)
// changes neither.
TEST_F(QuizServiceTest, RepeatRuleDoesNotReadStoredAnswers) {
    auto quiz = testsupport::MakeQuiz(s, 10, true, 1, {{Opt(1, true)}});
    Exec(*s.db, "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at, answers) VALUES (9, " +
                    std::to_string(quiz.ID) + ", 1, 10, now() - interval '2 hours', '{\"not\":\"a list\"}')");
    auto check = s.quizService->CanUserRepeatQuiz(ctx, 9, quiz.ID);
    ASSERT_TRUE(check) << check.error().message;
    EXPECT_TRUE(check->CanRepeat);
    // The earlier attempt is two hours old and the cooldown is one hour, so this submission is
    // allowed. Its own attempt then starts a new hour, which is why the next one is refused.
    auto again = s.quizService->SubmitQuiz(ctx, 9, quiz.ID, submission(std::vector<UserAnswer>{}));
    ASSERT_TRUE(again) << again.error().message;
    auto refused = s.quizService->SubmitQuiz(ctx, 9, quiz.ID, submission(std::vector<UserAnswer>{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "quiz is on cooldown, please try again later");
}

TEST_F(QuizServiceTest, SubmissionRefusalsBeforeAnyWrite) {
    auto missing = s.quizService->SubmitQuiz(ctx, 1, 4242, submission(std::vector<UserAnswer>{}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to get quiz for submission: no rows in result set");
    // The added prefix must not hide the cause: the error is still recognised as a missing row.
    EXPECT_TRUE(base::IsNoRows(missing.error()));

    auto bare = testsupport::MakeQuiz(s, 10, true, std::nullopt, {});
    auto empty = s.quizService->SubmitQuiz(ctx, 1, bare.ID, submission(std::vector<UserAnswer>{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "cannot submit to a quiz with no questions");
    // The check looks at the repeat rule alone, so it answers yes for a quiz whose submissions are
    // refused for having no questions.
    auto check = s.quizService->CanUserRepeatQuiz(ctx, 1, bare.ID);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->CanRepeat);

    // An inactive quiz takes submissions; a user without a row earns stars credited nowhere.
    auto quiz = testsupport::MakeQuiz(s, 10, false, std::nullopt, {{Opt(1, true)}});
    Exec(*s.db, "UPDATE quizzes SET is_active = false");
    auto ok = s.quizService->SubmitQuiz(ctx, 77, quiz.ID,
                                        submission(std::vector<UserAnswer>{Ans((*quiz.Questions)[0].ID, {1})}));
    ASSERT_TRUE(ok) << ok.error().message;
    // The attempt reports the 10 stars although no balance exists. Updating a user who has no row
    // is not an error, and no row is created for them.
    EXPECT_EQ(ok->StarsEarned, 10);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 1);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM users"), 0);
}

// ---------------------------------------------------------------- repeat rules

TEST_F(QuizServiceTest, RepeatRulesWithAttemptTimesSetInTheDatabase) {
    struct Case {
        const char* name;
        bool canRepeat;
        std::optional<std::int64_t> cooldown;
        const char* ago;  // the earlier attempt's age, nullptr for none
        const char* refusal;
        // A next time is expected only for refusals by cooldown. A quiz that can never be repeated
        // gives none, even with a cooldown set.
        bool hasNext;
    } cases[] = {
        {"first attempt", false, std::nullopt, nullptr, nullptr, false},
        {"never repeatable, earlier attempt scored 0", false, std::nullopt, "400 days",
         "quiz has already been completed", false},
        {"never repeatable with a cooldown set", false, 1, "400 days", "quiz has already been completed", false},
        {"repeatable without cooldown", true, std::nullopt, "0 seconds", nullptr, false},
        {"24 h cooldown at 23:59", true, 24, "23 hours 59 minutes", "quiz is on cooldown, please try again later",
         true},
        {"24 h cooldown at 24:00", true, 24, "24 hours", nullptr, false},
        {"cooldown too large for nanoseconds", true, 2'147'483'647, "1 second",
         "quiz is on cooldown, please try again later", true},
    };
    std::int64_t user = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++user;
        auto quiz = testsupport::MakeQuiz(s, 10, c.canRepeat, c.cooldown, {{Opt(1, true)}});
        // The attempt is dated from the database's clock at the insert. By the time of the check
        // "24 hours" is at or past the end, while "23 hours 59 minutes" leaves about a minute for
        // the calls below to run.
        if (c.ago) attemptAgo(user, quiz.ID, c.ago);

        auto check = s.quizService->CanUserRepeatQuiz(ctx, user, quiz.ID);
        ASSERT_TRUE(check) << check.error().message;
        // The check and the submission further down are held to the same expected refusal, so the
        // two cannot drift apart.
        EXPECT_EQ(check->CanRepeat, c.refusal == nullptr);
        EXPECT_EQ(check->NextAvailableAt.has_value(), c.hasNext);
        if (c.hasNext) {
            auto latest = s.attemptRepo->GetLatestByUserIDAndQuizID(ctx, user, quiz.ID);
            ASSERT_TRUE(latest);
            // Every case with a next time also sets a cooldown, so the dereference holds. A new
            // case with hasNext must do the same.
            if (*c.cooldown == 24) {
                EXPECT_EQ(check->NextAvailableAt->sec, latest->CompletedAt.sec + 24 * 3600);
                EXPECT_EQ(check->NextAvailableAt->nsec, latest->CompletedAt.nsec);
                EXPECT_EQ(check->NextAvailableAt->offset, latest->CompletedAt.offset);
            } else {
                // The first 29 characters are the date and time with nine decimals. The zone
                // suffix is cut off because it is not fixed by the case.
                EXPECT_EQ(base::FormatTime(*check->NextAvailableAt).substr(0, 29), "9999-12-31T23:59:59.999999999");
            }
        } else {
            // An absent next time is left out of the JSON altogether, not written as null.
            EXPECT_EQ(json::Encode(*check), check->CanRepeat ? R"({"can_repeat":true})" : R"({"can_repeat":false})");
        }

        // This is 1 when an earlier attempt was inserted and 0 otherwise, so the checks below
        // compare against it and not against a fixed number.
        const auto before = Int(*s.db, attemptsOf(user, quiz.ID));
        auto r = s.quizService->SubmitQuiz(ctx, user, quiz.ID, submission(std::vector<UserAnswer>{}));
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.refusal);
            EXPECT_EQ(Int(*s.db, attemptsOf(user, quiz.ID)), before);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(Int(*s.db, attemptsOf(user, quiz.ID)), before + 1);
        }
    }

    auto missing = s.quizService->CanUserRepeatQuiz(ctx, 1, 4242);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "failed to get quiz: no rows in result set");
    EXPECT_TRUE(base::IsNoRows(missing.error()));
}

TEST_F(QuizServiceTest, BackToBackSubmissionsOfARepeatableQuizEachCredit) {
    testsupport::AddUser(*s.db, 9, 0);
    auto quiz = testsupport::MakeQuiz(s, 6, true, std::nullopt, {{Opt(1, true)}});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(s.quizService->SubmitQuiz(ctx, 9, quiz.ID,
                                              submission(std::vector<UserAnswer>{Ans((*quiz.Questions)[0].ID, {1})})));
    // Three submissions at 6 stars each, from a balance of 0.
    EXPECT_EQ(Balance(*s.db, 9), 18);
}

// ---------------------------------------------------------------- transaction

TEST_F(QuizServiceTest, FailedWritesLeaveNoAttemptAndNoStars) {
    // The user row is needed for the failure itself: a row-level trigger does not fire for an
    // update that matches no row, and the submission would then succeed.
    testsupport::AddUser(*s.db, 9, 5);
    auto quiz = testsupport::MakeQuiz(s, 10, true, std::nullopt, {{Opt(1, true)}});
    auto answers = submission(std::vector<UserAnswer>{Ans((*quiz.Questions)[0].ID, {1})});

    // The two triggers make one write fail at a time. Whichever write the service does first, one
    // of the two runs fails after it, so both runs together show that the attempt and the balance
    // are kept or dropped as one.
    testsupport::ExecSQL(
        s.url,
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$;"
        "CREATE TRIGGER refuse_balance BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION refuse();");
    auto r = s.quizService->SubmitQuiz(ctx, 9, quiz.ID, answers);
    ASSERT_FALSE(r);
    // The prefix tells which write failed, and the trigger's own message must still follow it.
    EXPECT_EQ(r.error().message.rfind("failed to update user balance: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find("refused by test"), std::string::npos);
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 0);
    EXPECT_EQ(Balance(*s.db, 9), 5);

    // The balance trigger is dropped first so that only the insert can fail now. The function
    // stays, as the new trigger uses it.
    testsupport::ExecSQL(s.url,
                         "DROP TRIGGER refuse_balance ON users;"
                         "CREATE TRIGGER refuse_attempt BEFORE INSERT ON quiz_attempts FOR EACH ROW "
                         "EXECUTE FUNCTION refuse();");
    r = s.quizService->SubmitQuiz(ctx, 9, quiz.ID, answers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("failed to create quiz attempt: ", 0), 0u) << r.error().message;
    EXPECT_EQ(Balance(*s.db, 9), 5);

    // Afterwards the pool is healthy and a submission goes through whole.
    testsupport::ExecSQL(s.url, "DROP TRIGGER refuse_attempt ON quiz_attempts;");
    ASSERT_TRUE(s.quizService->SubmitQuiz(ctx, 9, quiz.ID, answers));
    // One row after three submissions shows that neither failed run left an attempt behind, and
    // the balance is 5 + 10 = 15.
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 1);
    EXPECT_EQ(Balance(*s.db, 9), 15);
}

}  // namespace
