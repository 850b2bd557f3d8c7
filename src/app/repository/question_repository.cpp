/*
 * Stores and reads quiz questions in PostgreSQL. Creating and lock-and-count work on the context's
 * transaction, so a caller can lock the quiz, check the count and insert, all before one commit.
 * The other reads, the update and the delete run on the pool, outside such a transaction, and do
 * not see its uncommitted rows. Ids are range-checked before any SQL is sent, and one that does
 * not fit is answered like an id with no row.
 */
#include "app/repository/question_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

constexpr std::string_view kInsertQuestion =
    "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING id";

// Creations of questions in one quiz pass one at a time: the quiz row is
// locked (NO KEY UPDATE leaves the questions' foreign-key checks and
// submissions free), and the count that follows sees every question
// committed before the lock was granted.
constexpr std::string_view kLockQuiz = "SELECT id FROM quizzes WHERE id = $1 FOR NO KEY UPDATE";
constexpr std::string_view kCountQuizQuestions = "SELECT count(*) FROM questions WHERE quiz_id = $1";

constexpr std::string_view kSelectQuestionByID =
    "SELECT id, quiz_id, text, type, options, order_index FROM questions WHERE id = $1";

constexpr std::string_view kUpdateQuestion =
    "UPDATE questions SET text = $2, type = $3, options = $4, order_index = $5 WHERE id = $1 "
    "RETURNING id, quiz_id, text, type, options, order_index";

constexpr std::string_view kDeleteQuestion = "DELETE FROM questions WHERE id = $1";

class postgresQuestionRepository final : public QuestionRepository {
public:
    explicit postgresQuestionRepository(DB db) : db(std::move(db)) {}

    base::Result<models::Question> Create(const base::Context& ctx, models::Question question) override {
        // Reported as a missing quiz, because no quiz row can carry an id its column cannot hold.
        if (!FitsIntColumn(question.QuizID)) return base::Fail(base::NotFound("quiz not found"));
        // Options go in as their JSON text; an absent list becomes SQL NULL.
        TRY(getQuerier(ctx, *db)
                .QueryRow(ctx, kInsertQuestion, question.QuizID, question.Text, question.Type, question.Options,
                          question.OrderIndex)
                .Scan(question.ID));
        return question;
    }

    base::Result<std::int64_t> LockQuizQuestions(const base::Context& ctx, std::int64_t quizID) override {
        if (!FitsIntColumn(quizID)) return 0;
        // Lock and count must share this querier. On the pool the row lock would end with its own
        // statement, so the caller needs a transaction in the context.
        Querier& q = getQuerier(ctx, *db);
        // Kept as a separate statement before the count: at PostgreSQL's default isolation each
        // statement takes a new snapshot, so the count includes questions committed while this one
        // waited. A combined statement could count with the snapshot from before the wait. An
        // unknown quiz locks nothing and is counted as 0.
        TRY(q.Exec(ctx, kLockQuiz, quizID));
        std::int64_t count = 0;
        TRY(q.QueryRow(ctx, kCountQuizQuestions, quizID).Scan(count));
        return count;
    }

    base::Result<std::vector<models::Question>> GetByQuizID(const base::Context& ctx, std::int64_t quizID) override {
        if (!FitsIntColumn(quizID)) return std::vector<models::Question>{};
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectQuestionsByQuiz, quizID));
        return rows.All<models::Question>();
    }

    base::Result<models::Question> GetByID(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Question q;
        TRY(db->QueryRow(ctx, kSelectQuestionByID, id).ScanRecord(q));
        return q;
    }

    base::Result<models::Question> Update(const base::Context& ctx, std::int64_t id,
                                          models::Question question) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Question stored;
        // RETURNING makes the update and the existence check one statement: when no row matches,
        // nothing comes back and the scan fails with the no-rows error.
        TRY(db->QueryRow(ctx, kUpdateQuestion, id, question.Text, question.Type, question.Options, question.OrderIndex)
                .ScanRecord(stored));
        return stored;
    }

    base::Result<bool> Delete(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return false;
        TRY_ASSIGN(auto affected, db->Exec(ctx, kDeleteQuestion, id));
        // The id matches at most one row, so a second delete of the same question affects 0 and
        // returns false.
        return affected > 0;
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<QuestionRepository> NewQuestionRepository(DB db) {
    return std::make_shared<postgresQuestionRepository>(std::move(db));
}

}  // namespace repository
