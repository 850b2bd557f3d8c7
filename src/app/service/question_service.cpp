#include "app/service/question_service.h"

#include "app/service/game_rules.h"

#include <utility>

namespace service {

namespace {

class questionService final : public QuestionService {
public:
    explicit questionService(std::shared_ptr<repository::QuestionRepository> questionRepo)
        : questionRepo(std::move(questionRepo)) {}

    core::Result<models::Question> CreateQuestion(const core::Context& ctx, models::Question question) override {
        if (auto r = check(question); !r) return core::Fail(core::Refused(std::move(r.error().message)));
        return questionRepo->Create(ctx, std::move(question));
    }

    core::Result<models::Question> UpdateQuestion(const core::Context& ctx, std::int64_t id,
                                                  models::Question question) override {
        TRY(check(question));
        auto stored = questionRepo->Update(ctx, id, std::move(question));
        if (!stored && !core::IsNoRows(stored.error()))
            return core::Fail(core::Wrap("failed to update question", std::move(stored.error())));
        return stored;
    }

    core::Result<void> DeleteQuestion(const core::Context& ctx, std::int64_t id) override {
        TRY_ASSIGN(auto deleted, questionRepo->Delete(ctx, id), "failed to delete question");
        if (!deleted) return core::Fail(core::NoRows());
        return {};
    }

private:
    // The rules every stored question meets; a refusal carries kInvalidInput.
    static core::Result<void> check(const models::Question& question) {
        auto invalid = [](const char* msg) { return core::Fail(core::Kind(kInvalidInput, msg, core::Code::Refused)); };
        if (question.Text.empty()) return invalid("question text cannot be empty");
        const std::size_t optionCount = question.Options ? question.Options->size() : 0;
        if (optionCount < 2) return invalid("question must have at least two options");
        int correct = 0;
        for (const auto& o : *question.Options)
            if (o.IsCorrect) ++correct;
        if (correct == 0) return invalid("question must have at least one correct answer");
        if (question.Type == models::QuestionTypeSingle && correct > 1)
            return invalid("single choice question cannot have multiple correct answers");
        return {};
    }

    std::shared_ptr<repository::QuestionRepository> questionRepo;
};

}  // namespace

std::shared_ptr<QuestionService> NewQuestionService(std::shared_ptr<repository::QuestionRepository> questionRepo) {
    return std::make_shared<questionService>(std::move(questionRepo));
}

}  // namespace service
