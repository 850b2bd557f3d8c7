#include "app/service/question_service.h"

#include <utility>

namespace service {

namespace {

class questionService final : public QuestionService {
public:
    explicit questionService(std::shared_ptr<repository::QuestionRepository> questionRepo)
        : questionRepo(std::move(questionRepo)) {}

    core::Result<models::Question> CreateQuestion(const core::Context& ctx, models::Question question) override {
        if (question.Text.empty()) return core::Fail("question text cannot be empty");
        const std::size_t optionCount = question.Options ? question.Options->size() : 0;
        if (optionCount < 2) return core::Fail("question must have at least two options");
        int correct = 0;
        for (const auto& o : *question.Options)
            if (o.IsCorrect) ++correct;
        if (correct == 0) return core::Fail("question must have at least one correct answer");
        if (question.Type == models::QuestionTypeSingle && correct > 1)
            return core::Fail("single choice question cannot have multiple correct answers");
        return questionRepo->Create(ctx, std::move(question));
    }

private:
    std::shared_ptr<repository::QuestionRepository> questionRepo;
};

}  // namespace

std::shared_ptr<QuestionService> NewQuestionService(std::shared_ptr<repository::QuestionRepository> questionRepo) {
    return std::make_shared<questionService>(std::move(questionRepo));
}

}  // namespace service
