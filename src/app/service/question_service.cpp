/*
 * Checks quiz questions and hands them to the question repository, turning what the repository
 * reports into the errors callers see. Creation and update run the same two checks before any
 * storage call: first the shape of the question, then its size limits. Creation alone opens a
 * transaction, because it must count the quiz's questions and insert a new one as a single step.
 * Update and deletion are single repository calls on the caller's context.
 */
#include "app/service/question_service.h"

#include "app/service/game_rules.h"
#include "app/service/text_limits.h"

#include <utility>

namespace service {

namespace {

class questionService final : public QuestionService {
public:
    questionService(repository::DB db, std::shared_ptr<repository::QuestionRepository> questionRepo)
        : db(std::move(db)), questionRepo(std::move(questionRepo)) {}

    base::Result<models::Question> CreateQuestion(const base::Context& ctx, models::Question question) override {
        // Keeps just the message of a failed check, so a refused creation does not carry the
        // kInvalidInput kind that an update passes through.
        if (auto r = check(question); !r) return base::Fail(base::Refused(std::move(r.error().message)));
        TRY(CheckQuestionLimits(question));

        // The count and the insert under the quiz's lock, so that creations
        // at the same time cannot take a quiz past its bound.
        TRY_ASSIGN(auto tx, db->Begin(ctx));
        // Covers each early return between here and the commit, such as a full quiz or a failed
        // insert. Being declared after tx, it is destroyed before it.
        database::RollbackOnExit guard(*tx, ctx);
        base::Context txCtx = repository::WithTx(ctx, tx);
        TRY_ASSIGN(auto count, questionRepo->LockQuizQuestions(txCtx, question.QuizID));
        // The count excludes the question about to be added, hence >=: one below the bound still
        // admits a question, exactly at the bound refuses it.
        if (count >= static_cast<std::int64_t>(models::kMaxQuestionsPerQuiz))
            return base::Fail(base::Kind(kOverLimit,
                                         "quiz cannot have more than " + std::to_string(models::kMaxQuestionsPerQuiz) +
                                             " questions",
                                         base::Code::Refused));
        TRY_ASSIGN(auto created, questionRepo->Create(txCtx, std::move(question)));
        TRY(tx->Commit(ctx));
        return created;
    }

    base::Result<models::Question> UpdateQuestion(const base::Context& ctx, std::int64_t id,
                                                  models::Question question) override {
        TRY(check(question));
        TRY(CheckQuestionLimits(question));
        auto stored = questionRepo->Update(ctx, id, std::move(question));
        // A no-rows error goes back unwrapped, so the caller can tell a missing question from a
        // failed update.
        if (!stored && !base::IsNoRows(stored.error()))
            return base::Fail(base::Wrap("failed to update question", std::move(stored.error())));
        return stored;
    }

    base::Result<void> DeleteQuestion(const base::Context& ctx, std::int64_t id) override {
        TRY_ASSIGN(auto deleted, questionRepo->Delete(ctx, id), "failed to delete question");
        if (!deleted) return base::Fail(base::NoRows());
        return {};
    }

private:
    // The rules every stored question meets; a refusal carries kInvalidInput.
    static base::Result<void> check(const models::Question& question) {
        auto invalid = [](const char* msg) { return base::Fail(base::Kind(kInvalidInput, msg, base::Code::Refused)); };
        if (question.Text.empty()) return invalid("question text cannot be empty");
        // An absent option list counts as zero options and is refused below, which is what makes
        // dereferencing Options in the loop valid.
        const std::size_t optionCount = question.Options ? question.Options->size() : 0;
        if (optionCount < 2) return invalid("question must have at least two options");
        int correct = 0;
        for (const auto& o : *question.Options)
            if (o.IsCorrect) ++correct;
        if (correct == 0) return invalid("question must have at least one correct answer");
        // Other question types may have several correct options, even all of them.
        if (question.Type == models::QuestionTypeSingle && correct > 1)
            return invalid("single choice question cannot have multiple correct answers");
        return {};
    }

    repository::DB db;
    std::shared_ptr<repository::QuestionRepository> questionRepo;
};

}  // namespace

std::shared_ptr<QuestionService> NewQuestionService(repository::DB db,
                                                    std::shared_ptr<repository::QuestionRepository> questionRepo) {
    return std::make_shared<questionService>(std::move(db), std::move(questionRepo));
}

}  // namespace service
