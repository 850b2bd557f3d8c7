/*
 * Stores quizzes and reads them back, alone or together with their questions. The methods run on
 * the pool and do not join a transaction in the context; deletion opens one of its own to remove
 * the questions and the quiz together. Reads and the update return the same column list, from
 * which whole records are filled, while creation scans just the values the database assigned. The
 * query for a quiz's questions is shared with the question repository, so both return them in the
 * same order.
 */
#include "app/repository/quiz_repository.h"

#include "app/repository/question_repository.h"

#include <string_view>
#include <utility>

namespace repository {

namespace {

// The twelve quiz columns, in the order every quiz read returns them.
#define TQ_QUIZ_COLUMNS                                                                            \
    "id, title, description, image_url, reward_stars, has_timer, timer_per_question, can_repeat, " \
    "repeat_cooldown_hours, is_active, created_by, created_at"

constexpr std::string_view kSelectActiveQuizzes = "SELECT " TQ_QUIZ_COLUMNS
                                                  " FROM quizzes WHERE is_active = true ORDER BY created_at DESC";

constexpr std::string_view kSelectAllQuizzes = "SELECT " TQ_QUIZ_COLUMNS
                                               " FROM quizzes ORDER BY created_at DESC, id DESC";

// is_active is not among the inserted columns: a new quiz gets the column's default, and the value
// the caller put in the record is replaced by the stored one.
constexpr std::string_view kInsertQuiz =
    "INSERT INTO quizzes (title, description, image_url, reward_stars, has_timer, timer_per_question, "
    "can_repeat, repeat_cooldown_hours, created_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "RETURNING id, is_active, created_at";

constexpr std::string_view kSelectQuizByID = "SELECT " TQ_QUIZ_COLUMNS " FROM quizzes WHERE id = $1";

// Sets each editable column, so the caller must pass a complete quiz; a field left at its default
// overwrites what was stored. created_by and created_at are not touched.
constexpr std::string_view kUpdateQuiz =
    "UPDATE quizzes SET title = $2, description = $3, image_url = $4, reward_stars = $5, has_timer = $6, "
    "timer_per_question = $7, can_repeat = $8, repeat_cooldown_hours = $9, is_active = $10 WHERE id = $1 "
    "RETURNING " TQ_QUIZ_COLUMNS;

// Used together with the next statement, in this order and in one transaction.
constexpr std::string_view kDeleteQuizQuestions = "DELETE FROM questions WHERE quiz_id = $1";
constexpr std::string_view kDeleteQuiz = "DELETE FROM quizzes WHERE id = $1";

#undef TQ_QUIZ_COLUMNS

class postgresQuizRepository final : public QuizRepository {
public:
    explicit postgresQuizRepository(DB db) : db(std::move(db)) {}

    base::Result<std::vector<models::Quiz>> GetAllActive(const base::Context& ctx) override {
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectActiveQuizzes));
        return rows.All<models::Quiz>();
    }

    base::Result<std::vector<models::Quiz>> GetAll(const base::Context& ctx) override {
        TRY_ASSIGN(auto rows, db->Query(ctx, kSelectAllQuizzes));
        return rows.All<models::Quiz>();
    }

    base::Result<models::Quiz> Create(const base::Context& ctx, models::Quiz quiz) override {
        TRY(db->QueryRow(ctx, kInsertQuiz, quiz.Title, quiz.Description, quiz.ImageURL, quiz.RewardStars, quiz.HasTimer,
                         quiz.TimerPerQuestion, quiz.CanRepeat, quiz.RepeatCooldownHours, quiz.CreatedBy)
                .Scan(quiz.ID, quiz.IsActive, quiz.CreatedAt));
        return quiz;
    }

    base::Result<models::Quiz> GetByID(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Quiz quiz;
        TRY(db->QueryRow(ctx, kSelectQuizByID, id).ScanRecord(quiz));
        return quiz;
    }

    base::Result<models::Quiz> GetWithQuestions(const base::Context& ctx, std::int64_t id) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        // Both queries are sent in one batch, and the results are read by position: r[0] is the
        // quiz, r[1] its questions. Reordering the batch means changing the indexes below.
        auto r = db->QueryBatch(ctx, {{kSelectQuizByID, {database::ToParam(id)}},
                                      {kSelectQuestionsByQuiz, {database::ToParam(id)}}});
        models::Quiz quiz;
        // The quiz is checked first: when it is missing, the no-rows error returns here and the
        // questions' result is not looked at. A quiz without questions passes this point and is
        // still returned.
        TRY(database::Row(std::move(r[0])).ScanRecord(quiz));
        TRY_ASSIGN(auto rows, std::move(r[1]));
        TRY_ASSIGN(quiz.Questions, rows.All<models::Question>());
        return quiz;
    }

    base::Result<models::Quiz> Update(const base::Context& ctx, std::int64_t id, models::Quiz quiz) override {
        if (!FitsIntColumn(id)) return base::Fail(base::NoRows());
        models::Quiz stored;
        TRY(db->QueryRow(ctx, kUpdateQuiz, id, quiz.Title, quiz.Description, quiz.ImageURL, quiz.RewardStars,
                         quiz.HasTimer, quiz.TimerPerQuestion, quiz.CanRepeat, quiz.RepeatCooldownHours, quiz.IsActive)
                .ScanRecord(stored));
        return stored;
    }

    base::Result<void> Delete(const base::Context& ctx, std::int64_t id) override {
        // Deletion reports success whether or not a quiz existed; an id that cannot be stored is
        // answered the same way, without opening a transaction.
        if (!FitsIntColumn(id)) return {};
        TRY_ASSIGN(auto tx, db->Begin(ctx));
        // Covers the early returns below: if either delete fails, TRY leaves the method and the
        // guard rolls back, so a quiz does not lose its questions while staying itself.
        database::RollbackOnExit guard(*tx, ctx);  // after the commit it does nothing

        // Questions go first because their rows refer to the quiz by foreign key; the quiz row
        // goes once nothing points at it.
        TRY(tx->Exec(ctx, kDeleteQuizQuestions, id));
        TRY(tx->Exec(ctx, kDeleteQuiz, id));
        // The commit's own result is returned, so a failed commit reaches the caller as a failed
        // deletion.
        return tx->Commit(ctx);
    }

private:
    DB db;
};

}  // namespace

std::shared_ptr<QuizRepository> NewQuizRepository(DB db) {
    return std::make_shared<postgresQuizRepository>(std::move(db));
}

}  // namespace repository
