#include "app/service/quiz_service.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/service/quiz_rules.h"
#include "app/service/text_limits.h"

namespace service {

namespace {

class quizService final : public QuizService {
public:
    // In each initialiser the name outside the parentheses is the member and the one inside is the
    // parameter, so rules(rules) copies the argument into the member.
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

    base::Result<std::vector<models::Quiz>> ListActiveQuizzes(const base::Context& ctx) override {
        return quizRepo->GetAllActive(ctx);
    }

    base::Result<std::vector<models::Quiz>> ListAllQuizzes(const base::Context& ctx) override {
        return quizRepo->GetAll(ctx);
    }

    base::Result<models::Quiz> GetQuizByID(const base::Context& ctx, std::int64_t id) override {
        return quizRepo->GetWithQuestions(ctx, id);
    }

    base::Result<models::Quiz> CreateQuiz(const base::Context& ctx, models::Quiz quiz) override {
        if (auto r = CheckQuizLimits(quiz); !r) return base::Fail(std::move(r.error()));
        return quizRepo->Create(ctx, std::move(quiz));
    }

    base::Result<models::Quiz> UpdateQuiz(const base::Context& ctx, std::int64_t id, models::Quiz quiz) override {
        TRY(CheckQuizLimits(quiz));
        TRY(requireQuiz(ctx, id));
        TRY_ASSIGN(auto updated, quizRepo->Update(ctx, id, std::move(quiz)), "failed to update quiz");
        return updated;
    }

    base::Result<void> DeleteQuiz(const base::Context& ctx, std::int64_t id) override {
        TRY(requireQuiz(ctx, id));
        TRY(quizRepo->Delete(ctx, id), "failed to delete quiz");
        return {};
    }

    base::Result<models::QuizAttempt> SubmitQuiz(const base::Context& ctx, std::int64_t userID, std::int64_t quizID,
                                                 models::SubmissionRequest submission) override {
        // Beyond the largest quiz there is nothing to read the quiz for.
        TRY(checkSubmissionBounds(submission.Answers));
        TRY_ASSIGN(auto quiz, GetQuizByID(ctx, quizID), "failed to get quiz for submission");
        if (rules.playableQuizzesOnly && !quiz.IsActive)
            return base::Fail(base::Kind(kQuizNotActive, "quiz is not active", base::Code::Refused));
        if (!quiz.Questions || quiz.Questions->empty())
            return base::Fail(base::Refused("cannot submit to a quiz with no questions"));
        TRY(checkSubmissionSize(*quiz.Questions, submission.Answers));

        // The repeat rule on committed attempts, before any transaction.
        TRY(checkRepeat(quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDWithoutAnswers(ctx, userID, quizID)));

        models::QuizAttempt attempt;
        attempt.Answers = std::move(submission.Answers);
        QuizScore scored = ScoreAnswers(*quiz.Questions, attempt.Answers, quiz.RewardStars);
        attempt.UserID = userID;
        attempt.QuizID = quizID;
        attempt.Score = scored.score;
        attempt.StarsEarned = scored.stars;

        TRY_ASSIGN(auto tx, db->Begin(ctx), "failed to begin transaction");
        database::RollbackOnExit guard(*tx, ctx);
        base::Context txCtx = repository::WithTx(ctx, tx);

        // Overlapping submissions of this user to this quiz pass here one at a
        // time, in any server process; each checks the rule again against the
        // attempts committed before it got the lock.
        TRY(quizAttemptRepo->LockUserQuiz(txCtx, userID, quizID), "failed to check previous attempts");
        TRY(checkRepeat(quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDInTx(txCtx, userID, quizID)));

        TRY_ASSIGN(auto stored, quizAttemptRepo->Create(txCtx, std::move(attempt)), "failed to create quiz attempt");

        if (stored.StarsEarned > 0) {
            models::StarsChange change{models::LedgerKindQuizReward, stored.ID, std::nullopt, std::nullopt,
                                       std::nullopt};
            TRY(userRepo->UpdateStarsBalance(txCtx, userID, stored.StarsEarned, change),
                "failed to update user balance");
        }

        TRY(tx->Commit(ctx), "failed to commit transaction");
        return stored;
    }

    base::Result<models::CanRepeatResponse> CanUserRepeatQuiz(const base::Context& ctx, std::int64_t userID,
                                                              std::int64_t quizID) override {
        TRY_ASSIGN(auto quiz, quizRepo->GetByID(ctx, quizID), "failed to get quiz");
        // A quiz nobody may play is answered as a missing one.
        if (rules.playableQuizzesOnly && !quiz.IsActive)
            return base::Fail(base::Wrap("failed to get quiz", base::NoRows()));
        TRY_ASSIGN(auto d,
                   decideRepeat(quiz, quizAttemptRepo->GetLatestByUserIDAndQuizIDWithoutAnswers(ctx, userID, quizID)));
        models::CanRepeatResponse out;
        out.CanRepeat = d.allowed;
        out.NextAvailableAt = d.nextAvailableAt;
        return out;
    }

private:
    static base::Error refuseSubmission(std::string msg) {
        return base::Kind(kInvalidSubmission, std::move(msg), base::Code::Refused);
    }
    static base::Error tooManyAnswers() {
        return refuseSubmission("submission has more answers than the quiz has questions");
    }
    static base::Error tooManyOptionIDs(std::int64_t questionID) {
        return refuseSubmission("answer to question " + std::to_string(questionID) +
                                " has more option ids than the question has options");
    }

    // The same refusals for a submission larger than any stored quiz can
    // take (the decoder keeps at most one answer or option id beyond these
    // bounds, so this is where such a body ends).
    static base::Result<void> checkSubmissionBounds(const fields::List<models::UserAnswer>& answers) {
        if (!answers) return {};
        if (answers->size() > models::kMaxQuestionsPerQuiz) return base::Fail(tooManyAnswers());
        for (const auto& a : *answers)
            if (a.OptionIDs && a.OptionIDs->size() > models::kMaxOptionsPerQuestion)
                return base::Fail(tooManyOptionIDs(a.QuestionID));
        return {};
    }

    // What a submission may hold, so that what is stored stays in proportion
    // to the quiz: at most one answer per question, and per answer at most as
    // many option ids as its question has options (an answer naming no
    // question of the quiz, which is kept but not scored: as many as the
    // quiz's largest question).
    static base::Result<void> checkSubmissionSize(const std::vector<models::Question>& questions,
                                                  const fields::List<models::UserAnswer>& answers) {
        if (!answers) return {};
        if (answers->size() > questions.size()) return base::Fail(tooManyAnswers());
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
            if (n > (it != options.end() ? it->second : most)) return base::Fail(tooManyOptionIDs(a.QuestionID));
        }
        return {};
    }

    // Proves that the quiz exists before it is changed or deleted.
    base::Result<void> requireQuiz(const base::Context& ctx, std::int64_t id) {
        auto existing = quizRepo->GetByID(ctx, id);
        if (existing) return {};
        if (base::IsNoRows(existing.error())) return base::Fail(base::NotFound("quiz not found"));
        return base::Fail(base::Wrap("failed to get existing quiz", std::move(existing.error())));
    }

    // The repeat rule given the latest-attempt read: no rows means no attempt yet.
    static base::Result<RepeatDecision> decideRepeat(const models::Quiz& quiz,
                                                     const base::Result<models::QuizAttempt>& latest) {
        if (!latest && !base::IsNoRows(latest.error()))
            return base::Fail(base::Wrap("failed to check previous attempts", latest.error()));
        return DecideRepeat(quiz, latest ? &*latest : nullptr, base::Now());
    }

    // The repeat rule as a submission applies it: its refusal becomes the error.
    static base::Result<void> checkRepeat(const models::Quiz& quiz, const base::Result<models::QuizAttempt>& latest) {
        TRY_ASSIGN(auto d, decideRepeat(quiz, latest));
        if (!d.allowed) return base::Fail(base::Refused(d.refusal));
        return {};
    }

    GameRules rules;
    // Used by SubmitQuiz alone, to open its transaction; the other methods call the repositories
    // without one.
    repository::DB db;
    std::shared_ptr<repository::QuizRepository> quizRepo;
    std::shared_ptr<repository::QuestionRepository> questionRepo;
    std::shared_ptr<repository::UserRepository> userRepo;
    std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo;
};

}  // namespace

// The class sits in an unnamed namespace, so other source files get an instance through this
// function and see only the QuizService interface.
std::shared_ptr<QuizService> NewQuizService(repository::DB db, std::shared_ptr<repository::QuizRepository> quizRepo,
                                            std::shared_ptr<repository::QuestionRepository> questionRepo,
                                            std::shared_ptr<repository::UserRepository> userRepo,
                                            std::shared_ptr<repository::QuizAttemptRepository> quizAttemptRepo,
                                            GameRules rules) {
    return std::make_shared<quizService>(std::move(db), std::move(quizRepo), std::move(questionRepo),
                                         std::move(userRepo), std::move(quizAttemptRepo), rules);
}

}  // namespace service
