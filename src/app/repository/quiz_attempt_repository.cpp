/*
 * Stores quiz attempts and reads them back, with or without the answers document. Plain reads run
 * on the pool; creating, locking and the InTx read belong to a submission's transaction. There the
 * order matters: lock the user and quiz pair, read the latest attempt, then insert and commit. A
 * second submission of the same pair waits at the lock and then sees the first one's attempt. Two
 * private helpers carry the reads of one latest attempt and of a user's unpaged list, with the SQL
 * text deciding which columns arrive.
 */
#include "app/repository/quiz_attempt_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// Every column but the answers document, then the answers.
#define TQ_ATTEMPT_SUMMARY_COLUMNS "id, user_id, quiz_id, score, stars_earned, completed_at"
// Both lists are string literals joined at compile time, so a summary read and a full read differ
// just by the trailing answers column.
#define TQ_ATTEMPT_COLUMNS TQ_ATTEMPT_SUMMARY_COLUMNS ", answers"

constexpr std::string_view kInsertAttempt =
    "INSERT INTO quiz_attempts (user_id, quiz_id, score, stars_earned, answers) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id, completed_at";

constexpr std::string_view kSelectLatestAttempt =
    "SELECT " TQ_ATTEMPT_COLUMNS
    " FROM quiz_attempts WHERE user_id = $1 AND quiz_id = $2 ORDER BY completed_at DESC LIMIT 1";

constexpr std::string_view kSelectAttemptsByUser = "SELECT " TQ_ATTEMPT_COLUMNS
                                                   " FROM quiz_attempts WHERE user_id = $1 ORDER BY completed_at DESC";

// Leaves answers out of the select list, so the document is not sent from the database at all.
constexpr std::string_view kSelectLatestAttemptSummary =
    "SELECT " TQ_ATTEMPT_SUMMARY_COLUMNS
    " FROM quiz_attempts WHERE user_id = $1 AND quiz_id = $2 ORDER BY completed_at DESC LIMIT 1";

constexpr std::string_view kSelectAttemptSummariesByUser =
    "SELECT " TQ_ATTEMPT_SUMMARY_COLUMNS " FROM quiz_attempts WHERE user_id = $1 ORDER BY completed_at DESC";

// The attempts that credited stars, as the history lists them.
constexpr std::string_view kSelectEarningSummariesByUser =
    "SELECT " TQ_ATTEMPT_SUMMARY_COLUMNS
    " FROM quiz_attempts WHERE user_id = $1 AND stars_earned > 0 ORDER BY completed_at DESC, id DESC "
    "LIMIT $2 OFFSET $3";

// Held until the end of the calling transaction.
constexpr std::string_view kLockUserQuiz = "SELECT pg_advisory_xact_lock($1::bigint)";

#undef TQ_ATTEMPT_COLUMNS
#undef TQ_ATTEMPT_SUMMARY_COLUMNS

// The advisory-lock key of one (user, quiz) pair: a 64-bit mix of both ids
// under a tag of its own. Two pairs that happen to share a key only wait for
// each other; they never lose the exclusion.
std::int64_t lockKey(std::int64_t userID, std::int64_t quizID) {
    // Each step (adding a constant, xor with a right shift, multiplying by an odd constant) can be
    // undone in 64-bit arithmetic, so different inputs give different outputs. Unsigned type
    // matters here: overflow wraps around instead of being undefined.
    auto mix = [](std::uint64_t z) {
        z += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    constexpr std::uint64_t kTag = 0x71756977'61747470ULL;  // "quiwattp": quiz attempts
    // The user id is mixed before the quiz id is folded in, so swapped ids give different inputs
    // to the second round. A plain xor would not tell them apart: 3 ^ 5 and 5 ^ 3 are both 6. As
    // mix maps distinct inputs to distinct outputs, two pairs can share a key only when both the
    // user and the quiz differ.
    std::uint64_t h = mix(kTag ^ static_cast<std::uint64_t>(userID));
    h = mix(h ^ static_cast<std::uint64_t>(quizID));
    // The lock function takes a signed bigint; the cast keeps the bits, so a key may be negative.
    // Changing this computation while older processes still run would let the two sides take
    // different locks for one pair.
    return static_cast<std::int64_t>(h);
}

class postgresQuizAttemptRepository final : public QuizAttemptRepository {
public:
    explicit postgresQuizAttemptRepository(DB db) : db(std::move(db)) {}

    base::Result<models::QuizAttempt> Create(const base::Context& ctx, models::QuizAttempt attempt) override {
        // Answers go in as their JSON text; an absent list becomes SQL NULL.
        TRY(getQuerier(ctx, *db)
                .QueryRow(ctx, kInsertAttempt, attempt.UserID, attempt.QuizID, attempt.Score, attempt.StarsEarned,
                          attempt.Answers)
                .Scan(attempt.ID, attempt.CompletedAt));
        return attempt;
    }

    base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizID(const base::Context& ctx, std::int64_t userID,
                                                                 std::int64_t quizID) override {
        return latest(*db, ctx, kSelectLatestAttempt, userID, quizID);
    }

    base::Result<std::vector<models::QuizAttempt>> GetByUserID(const base::Context& ctx, std::int64_t userID) override {
        return byUser(ctx, kSelectAttemptsByUser, userID);
    }

    base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizIDWithoutAnswers(
        const base::Context& ctx, std::int64_t userID, std::int64_t quizID) override {
        return latest(*db, ctx, kSelectLatestAttemptSummary, userID, quizID);
    }

    base::Result<std::vector<models::QuizAttempt>> GetByUserIDWithoutAnswers(const base::Context& ctx,
                                                                             std::int64_t userID) override {
        return byUser(ctx, kSelectAttemptSummariesByUser, userID);
    }

    base::Result<std::vector<models::QuizAttempt>> GetEarningByUserIDWithoutAnswers(
        const base::Context& ctx, std::int64_t userID, Page page) override {
        auto rows = ListRead(ctx, *db, MayBeLong(page.Limit), kSelectEarningSummariesByUser, userID, page.Limit,
                             page.Offset);
        if (!rows) return base::Fail(std::move(rows.error()));
        return rows->All<models::QuizAttempt>();
    }

    base::Result<void> LockUserQuiz(const base::Context& ctx, std::int64_t userID, std::int64_t quizID) override {
        // On the pool the lock would end with its own statement and exclude nothing.
        database::Tx* tx = contextTx(ctx);
        // Failing here keeps a caller from going on in the belief that it holds the lock.
        if (tx == nullptr) return base::Fail("advisory lock needs a transaction in the context");
        // Blocks until the current holder's transaction ends. There is no unlock call: commit or
        // rollback releases it.
        TRY(tx->Exec(ctx, kLockUserQuiz, lockKey(userID, quizID)));
        return {};
    }

    base::Result<models::QuizAttempt> GetLatestByUserIDAndQuizIDInTx(const base::Context& ctx, std::int64_t userID,
                                                                     std::int64_t quizID) override {
        // Takes the querier from the context, unlike the pool reads above, so it also sees
        // attempts this transaction has itself inserted. As a statement of its own after the lock,
        // it gets a new snapshot at the default isolation level.
        return latest(getQuerier(ctx, *db), ctx, kSelectLatestAttemptSummary, userID, quizID);
    }

private:
    // The querier is a parameter so that the pool reads and the read inside a transaction share
    // one path. A quiz id that does not fit its column and a pair without attempts both end in the
    // no-rows error.
    static base::Result<models::QuizAttempt> latest(Querier& q, const base::Context& ctx, std::string_view sql,
                                                    std::int64_t userID, std::int64_t quizID) {
        if (!FitsIntColumn(quizID)) return base::Fail(base::NoRows());
        models::QuizAttempt attempt;
        TRY(q.QueryRow(ctx, sql, userID, quizID).ScanRecord(attempt));
        return attempt;
    }

    base::Result<std::vector<models::QuizAttempt>> byUser(const base::Context& ctx, std::string_view sql,
                                                          std::int64_t userID) {
        // Runs on the pool even when the context carries a transaction, so attempts not yet
        // committed there are missing from the list.
        TRY_ASSIGN(auto rows, db->Query(ctx, sql, userID));
        return rows.All<models::QuizAttempt>();
    }

    DB db;
};

}  // namespace

std::shared_ptr<QuizAttemptRepository> NewQuizAttemptRepository(DB db) {
    return std::make_shared<postgresQuizAttemptRepository>(std::move(db));
}

}  // namespace repository
