// The pure rules behind quiz submissions: scoring, stars and the repeat rule.
// The quiz service applies them; they touch no storage and read no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "app/models/models.h"

namespace service {

struct QuizScore {
    std::int64_t score = 0;  // questions answered exactly right, at most the number of questions
    std::int64_t stars = 0;  // trunc((score / n) * reward) in double precision
};

// Scores `answers` against the quiz's questions. Each answer naming a
// question that has correct options gets its option ids sorted ascending in
// place; other answers are left as sent. A question is judged once, by the
// first answer naming it; later answers to it score nothing.
QuizScore ScoreAnswers(const std::vector<models::Question>& questions, fields::List<models::UserAnswer>& answers,
                       std::int64_t rewardStars);

// `t` plus `hours` hours, shown in the zone of `t` (the local zone keeps
// following daylight-saving changes). Saturates at 9999-12-31T23:59:59.999999999
// and 0001-01-01T00:00:00 of that zone instead of overflowing.
base::Time AddHours(const base::Time& t, std::int64_t hours);

// The repeat rule applied to the user's latest attempt (nullptr: none yet).
struct RepeatDecision {
    bool allowed = true;
    std::optional<base::Time> nextAvailableAt;  // set only while a cooldown runs
    const char* refusal = nullptr;              // the submission's error text when not allowed
};
RepeatDecision DecideRepeat(const models::Quiz& quiz, const models::QuizAttempt* latest, const base::Time& now);

inline constexpr const char* kQuizCompleted = "quiz has already been completed";
inline constexpr const char* kQuizOnCooldown = "quiz is on cooldown, please try again later";

}  // namespace service
