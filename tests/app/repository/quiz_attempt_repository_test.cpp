// The attempt repository against a real database: the answers document,
// newest-first reads, joining the context's transaction, and the per-user-
// and-quiz advisory lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Ans;
using testsupport::Int;
using testsupport::Exec;

// Stores, reads and locks quiz attempts through attemptRepo, while raw SQL on the same database
// seeds rows and looks at what was stored. A test that needs a transaction wraps it into a derived
// context with repository::WithTx and passes that on, leaving ctx itself without one. The lock
// test adds a second thread that has to block on a real server lock, so its order matters: take
// the lock, see the waiter queued, commit, join.
class QuizAttemptRepositoryTest : public testsupport::StackTest {
protected:
    // Bypasses Create so that the caller picks completed_at. The statement is built by
    // concatenation, so at must be a timestamp literal without quotes.
    void insertAt(std::int64_t user, std::int64_t quiz, std::int64_t score, const std::string& at) {
        Exec(*s.db, "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, completed_at) VALUES (" +
                        std::to_string(user) + ", " + std::to_string(quiz) + ", " + std::to_string(score) + ", 0, '" +
                        at + "')");
    }
    base::Context ctx;
};

TEST_F(QuizAttemptRepositoryTest, AnswersKeepAbsentEmptyAndValuesThroughStorage) {
    // column is the raw text in the table and json the encoded form of the list read back. They
    // are separate because the stored text puts option_ids first and has spaces, while the encoder
    // writes question_id first and no spaces.
    struct Case {
        const char* name;
        fields::List<models::UserAnswer> answers;
        const char* column;
        const char* json;
    } cases[] = {
        {"absent", std::nullopt, "", "null"},
        {"empty", std::vector<models::UserAnswer>{}, "[]", "[]"},
        {"filled",
         std::vector<models::UserAnswer>{Ans(7, {5, 2}), models::UserAnswer{8, std::nullopt},
                                         models::UserAnswer{9, std::vector<std::int64_t>{}}},
         R"([{"option_ids": [5, 2], "question_id": 7}, {"option_ids": null, "question_id": 8}, {"option_ids": [], "question_id": 9}])",
         R"([{"question_id":7,"option_ids":[5,2]},{"question_id":8,"option_ids":null},{"question_id":9,"option_ids":[]}])"},
    };
    std::int64_t user = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::QuizAttempt a;
        // Each case gets its own user, starting at 9000000000001, so the latest attempt read below
        // is the one just created. The ids do not fit 32 bits, so a narrowed column or parameter
        // would show.
        a.UserID = 9'000'000'000'000 + user;
        a.QuizID = 3;
        a.Score = 2;
        a.StarsEarned = -4;
        a.Answers = c.answers;
        auto created = s.attemptRepo->Create(ctx, a);
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_GT(created->ID, 0);
        EXPECT_FALSE(created->CompletedAt.IsZero());
        EXPECT_EQ(testsupport::Scalar(*s.db,
                                      "SELECT answers FROM quiz_attempts WHERE id = " + std::to_string(created->ID)),
                  c.column);
        auto latest = s.attemptRepo->GetLatestByUserIDAndQuizID(ctx, a.UserID, 3);
        ASSERT_TRUE(latest) << latest.error().message;
        EXPECT_EQ(json::Encode(latest->Answers), c.json);
        EXPECT_EQ(json::Encode(*latest), json::Encode(*created));
        ++user;
    }
}

TEST_F(QuizAttemptRepositoryTest, LatestAndListAreNewestFirst) {
    auto none = s.attemptRepo->GetLatestByUserIDAndQuizID(ctx, 1, 1);
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::IsNoRows(none.error()));
    auto emptyList = s.attemptRepo->GetByUserID(ctx, 1);
    ASSERT_TRUE(emptyList);
    EXPECT_EQ(json::Encode(*emptyList), "[]");

    // Inserted out of time order: of the three rows for this pair the last one written scores 20,
    // but the latest by completed_at scores 30, so ordering by id would be caught.
    insertAt(1, 1, 10, "2024-05-01T10:00:00Z");
    insertAt(1, 1, 30, "2024-05-03T10:00:00Z");
    insertAt(1, 1, 20, "2024-05-02T10:00:00Z");
    insertAt(1, 2, 40, "2024-05-04T10:00:00Z");  // another quiz
    insertAt(2, 1, 50, "2024-05-05T10:00:00Z");  // another user

    auto latest = s.attemptRepo->GetLatestByUserIDAndQuizID(ctx, 1, 1);
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(latest->Score, 30);
    EXPECT_EQ(latest->CompletedAt, *base::ParseTime("2024-05-03T10:00:00Z"));

    auto list = s.attemptRepo->GetByUserID(ctx, 1);
    ASSERT_TRUE(list);
    std::vector<std::int64_t> scores;
    for (const auto& a : *list) scores.push_back(a.Score);
    // The list spans the user's quizzes, so 40 leads although it belongs to quiz 2, and user 2's
    // 50 stays out.
    EXPECT_EQ(scores, (std::vector<std::int64_t>{40, 30, 20, 10}));
}

TEST_F(QuizAttemptRepositoryTest, CreateJoinsTheContextTransaction) {
    auto tx = s.db->Begin(ctx);
    ASSERT_TRUE(tx);
    auto txCtx = repository::WithTx(ctx, *tx);
    models::QuizAttempt a;
    a.UserID = 1;
    a.QuizID = 1;
    ASSERT_TRUE(s.attemptRepo->Create(txCtx, a));
    // Visible inside the transaction, not on the pool, and gone after rollback.
    EXPECT_TRUE(s.attemptRepo->GetLatestByUserIDAndQuizIDInTx(txCtx, 1, 1));
    // This read goes to the pool even though txCtx carries the transaction, unlike the InTx
    // variant above, so the uncommitted attempt is not found.
    EXPECT_FALSE(s.attemptRepo->GetLatestByUserIDAndQuizID(txCtx, 1, 1));
    ASSERT_TRUE((*tx)->Rollback(ctx));
    EXPECT_EQ(Int(*s.db, "SELECT count(*) FROM quiz_attempts"), 0);
}

TEST_F(QuizAttemptRepositoryTest, LockExcludesTheSamePairUntilTheTransactionEnds) {
    EXPECT_FALSE(s.attemptRepo->LockUserQuiz(ctx, 1, 1));  // no transaction: refused

    auto tx1 = s.db->Begin(ctx);
    ASSERT_TRUE(tx1);
    ASSERT_TRUE(s.attemptRepo->LockUserQuiz(repository::WithTx(ctx, *tx1), 1, 1));

    // Other pairs are not held up (this would hang otherwise).
    for (auto [user, quiz] : {std::pair<std::int64_t, std::int64_t>{1, 2}, {2, 1}}) {
        auto tx = s.db->Begin(ctx);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(s.attemptRepo->LockUserQuiz(repository::WithTx(ctx, *tx), user, quiz));
        ASSERT_TRUE((*tx)->Commit(ctx));
    }

    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        auto tx2 = s.db->Begin(ctx);
        ASSERT_TRUE(tx2);
        EXPECT_TRUE(s.attemptRepo->LockUserQuiz(repository::WithTx(ctx, *tx2), 1, 1));
        granted = true;
        (void)(*tx2)->Commit(ctx);
    });
    // Wait until the second request is seen waiting for the lock in the server.
    while (Int(*s.db, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == 0)
        std::this_thread::yield();
    // The loop above ended on a queued request, so false here means the waiter is blocked and not
    // merely late to start.
    EXPECT_FALSE(granted.load());
    // Ending tx1 releases the lock. It has to come before join, which would otherwise wait for a
    // thread that waits for tx1.
    ASSERT_TRUE((*tx1)->Commit(ctx));
    waiter.join();
    EXPECT_TRUE(granted.load());
}

}  // namespace
