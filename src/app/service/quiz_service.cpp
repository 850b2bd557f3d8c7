#include "app/service/quiz_service.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/service/quiz_rules.h"

namespace service {

namespace {

class quizService final : public QuizService {
public:
    quizService(repository::DB db, std::shared_ptr<repository::QuizRepository> quizRepo,
                std::shared_ptr<repository::QuestionRepository> questionRepo,
                std::shared_ptr<repository::UserRepository> userRepo,
                std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo, GameRules rules)
        : rules(rules),
          db(std::move(db)),
          quizRepo(std::move(quizRepo)),
          questionRepo(std::move(questionRepo)),
          userRepo(std::move(userRepo)),
          quizAttemptRepo(std::move(quizAttemptRepo)) {}

    core::Result<std::vector<models::Quiz>> ListActiveQuizzes(const core::Context& ctx) override {
        return quizRepo->GetAllActive(ctx);
    }

    core::Result<std::vector<models::Quiz>> ListAllQuizzes(const core::Context& ctx) override {
        return quizRepo->GetAll(ctx);
    }

    core::Result<models::Quiz> GetQuizByID(const core::Context& ctx, std::int64_t id) override {
        return quizRepo->GetWithQuestions(ctx, id);
    }

    core::Result<models::Quiz> CreateQuiz(const core::Context& ctx, models::Quiz quiz) override {
        return quizRepo->Create(ctx, std::move(quiz));
    }

    core::Result<models::Quiz> UpdateQuiz(const core::Context& ctx, std::int64_t id, models::Quiz quiz) override {
        if (auto r = requireQuiz(ctx, id); !r) return core::Fail(std::move(r.error()));
        auto updated = quizRepo->Update(ctx, id, std::move(quiz));
        if (!updated) return core::Fail(core::Wrap("failed to update quiz", std::move(updated.error())));
        return updated;
    }

    core::Result<void> DeleteQuiz(const core::Context& ctx, std::int64_t id) override {
        if (auto r = requireQuiz(ctx, id); !r) return r;
        if (auto r = quizRepo->Delete(ctx, id); !r)
            return core::Fail(core::Wrap("failed to delete quiz", std::move(r.error())));
        return {};
    }

    core::Result<models::QuizAttempt> SubmitQuiz(const core::Context& ctx, std::int64_t userID, std::int64_t quizID,
                                                 models::SubmissionRequest submission) override {
        auto quiz = GetQuizByID(ctx, quizID);
        if (!quiz) return core::Fail(core::Wrap("failed to get quiz for submission", std::move(quiz.error())));
        if (rules.playableQuizzesOnly && !quiz->IsActive)
            return core::Fail(core::Kind(kQuizNotActive, "quiz is not active"));
        if (!quiz->Questions || quiz->Questions->empty())
            return core::Fail("cannot submit to a quiz with no questions");
        if (auto r = checkSubmissionSize(*quiz->Questions, submission.Answers); !r)
            return core::Fail(std::move(r.error()));

        // The repeat rule on committed attempts, before any transaction.
        if (auto r = checkRepeat(*quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDWithoutAnswers(ctx, userID, quizID));
            !r)
            return core::Fail(std::move(r.error()));

        models::QuizAttempt attempt;
        attempt.Answers = std::move(submission.Answers);
        QuizScore scored = ScoreAnswers(*quiz->Questions, attempt.Answers, quiz->RewardStars);
        attempt.UserID = userID;
        attempt.QuizID = quizID;
        attempt.Score = scored.score;
        attempt.StarsEarned = scored.stars;

        auto tx = db->Begin(ctx);
        if (!tx) return core::Fail(core::Wrap("failed to begin transaction", std::move(tx.error())));
        database::RollbackOnExit guard(**tx, ctx);
        core::Context txCtx = repository::WithTx(ctx, *tx);

        // Overlapping submissions of this user to this quiz pass here one at a
        // time, in any server process; each checks the rule again against the
        // attempts committed before it got the lock.
        if (auto r = quizAttemptRepo->LockUserQuiz(txCtx, userID, quizID); !r)
            return core::Fail(core::Wrap("failed to check previous attempts", std::move(r.error())));
        if (auto r = checkRepeat(*quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDInTx(txCtx, userID, quizID)); !r)
            return core::Fail(std::move(r.error()));

        auto stored = quizAttemptRepo->Create(txCtx, std::move(attempt));
        if (!stored) return core::Fail(core::Wrap("failed to create quiz attempt", std::move(stored.error())));

        if (stored->StarsEarned > 0) {
            models::StarsChange change{models::LedgerKindQuizReward, stored->ID, std::nullopt, std::nullopt,
                                       std::nullopt};
            if (auto r = userRepo->UpdateStarsBalance(txCtx, userID, stored->StarsEarned, change); !r)
                return core::Fail(core::Wrap("failed to update user balance", std::move(r.error())));
        }

        if (auto r = (*tx)->Commit(ctx); !r)
            return core::Fail(core::Wrap("failed to commit transaction", std::move(r.error())));
        return stored;
    }

    core::Result<models::CanRepeatResponse> CanUserRepeatQuiz(const core::Context& ctx, std::int64_t userID,
                                                              std::int64_t quizID) override {
        auto quiz = quizRepo->GetByID(ctx, quizID);
        if (!quiz) return core::Fail(core::Wrap("failed to get quiz", std::move(quiz.error())));
        auto d = decideRepeat(*quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDWithoutAnswers(ctx, userID, quizID));
        if (!d) return core::Fail(std::move(d.error()));
        models::CanRepeatResponse out;
        out.CanRepeat = d->allowed;
        out.NextAvailableAt = d->nextAvailableAt;
        return out;
    }

private:
    // What a submission may hold, so that what is stored stays in proportion
    // to the quiz: at most one answer per question, and per answer at most as
    // many option ids as its question has options (an answer naming no
    // question of the quiz, which is kept but not scored: as many as the
    // quiz's largest question).
    static core::Result<void> checkSubmissionSize(const std::vector<models::Question>& questions,
                                                  const fields::List<models::UserAnswer>& answers) {
        if (!answers) return {};
        auto refuse = [](std::string msg) { return core::Fail(core::Kind(kInvalidSubmission, std::move(msg))); };
        if (answers->size() > questions.size())
            return refuse("submission has more answers than the quiz has questions");
        std::unordered_map<std::int64_t, std::size_t> options;
        std::size_t most = 0;
        for (const auto& q : questions) {
            std::size_t n = q.Options ? q.Options->size() : 0;
            auto [it, fresh] = options.emplace(q.ID, n);
            if (!fresh) it->second = std::max(it->second, n);
            most = std::max(most, n);
        }
        for (const auto& a : *answers) {
            std::size_t n = a.OptionIDs ? a.OptionIDs->size() : 0;
            auto it = options.find(a.QuestionID);
            if (n > (it != options.end() ? it->second : most))
                return refuse("answer to question " + std::to_string(a.QuestionID) +
                              " has more option ids than the question has options");
        }
        return {};
    }

    // Proves that the quiz exists before it is changed or deleted.
    core::Result<void> requireQuiz(const core::Context& ctx, std::int64_t id) {
        auto existing = quizRepo->GetByID(ctx, id);
        if (existing) return {};
        if (core::IsNoRows(existing.error())) return core::Fail("quiz not found");
        return core::Fail(core::Wrap("failed to get existing quiz", std::move(existing.error())));
    }

    // The repeat rule given the latest-attempt read: no rows means no attempt yet.
    static core::Result<RepeatDecision> decideRepeat(const models::Quiz& quiz,
                                                     const core::Result<models::QuizAttempt>& latest) {
        if (!latest && !core::IsNoRows(latest.error()))
            return core::Fail(core::Wrap("failed to check previous attempts", latest.error()));
        return DecideRepeat(quiz, latest ? &*latest : nullptr, core::Now());
    }

    // The repeat rule as a submission applies it: its refusal becomes the error.
    static core::Result<void> checkRepeat(const models::Quiz& quiz, const core::Result<models::QuizAttempt>& latest) {
        auto d = decideRepeat(quiz, latest);
        if (!d) return core::Fail(std::move(d.error()));
        if (!d->allowed) return core::Fail(d->refusal);
        return {};
    }

    GameRules rules;
    repository::DB db;
    std::shared_ptr<repository::QuizRepository> quizRepo;
    std::shared_ptr<repository::QuestionRepository> questionRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo;
};

}  // namespace

std::shared_ptr<QuizService> NewQuizService(repository::DB db, std::shared_ptr<repository::QuizRepository> quizRepo,
                                            std::shared_ptr<repository::QuestionRepository> questionRepo,
                                            std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo,
                                            GameRules rules) {
    return std::make_shared<quizService>(std::move(db), std::move(quizRepo), std::move(questionRepo),
                                         std::move(userRepo), std::move(quizAttemptRepo), rules);
}

}  // namespace service
