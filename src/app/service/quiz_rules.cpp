/*
 * Computes quiz scores, star rewards and whether a quiz may be taken again, from its arguments and
 * the local zone's offsets. Scoring first builds the correct option ids per question, then
 * compares each answer with them. The repeat decision adds the cooldown to the latest attempt's
 * completion time through the saturating hour arithmetic, so a huge cooldown ends at the last
 * representable year instead of wrapping into the past.
 */
#include "app/service/quiz_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace service {

QuizScore ScoreAnswers(const std::vector<models::Question>& questions, fields::List<models::UserAnswer>& answers,
                       std::int64_t rewardStars) {
    // Correct sets: ascending ids of the options marked correct; a question
    // without any correct option gets no entry.
    std::map<std::int64_t, std::vector<std::int64_t>> correct;
    for (const auto& q : questions) {
        std::vector<std::int64_t> ids;
        if (q.Options)
            for (const auto& o : *q.Options)
                if (o.IsCorrect) ids.push_back(o.ID);
        // Such a question can't be scored but still counts in the divisor below: with 10
        // questions, one of them like this, the best result is 9/10 of the reward.
        if (ids.empty()) continue;
        std::sort(ids.begin(), ids.end());
        correct.emplace(q.ID, std::move(ids));
    }

    QuizScore out;
    if (answers) {
        std::set<std::int64_t> judged;
        static const std::vector<std::int64_t> kNone;
        for (auto& a : *answers) {
            auto it = correct.find(a.QuestionID);
            if (it == correct.end()) continue;
            // Sorting makes the order of choice irrelevant: [5, 3] becomes [3, 5] and matches. It
            // comes before the duplicate check, so repeated answers are sorted too.
            if (a.OptionIDs) std::sort(a.OptionIDs->begin(), a.OptionIDs->end());
            if (!judged.insert(a.QuestionID).second) continue;
            // Equality of lists, repeats included: [3, 3] does not match [3].
            const auto& chosen = a.OptionIDs ? *a.OptionIDs : kNone;
            if (chosen == it->second) ++out.score;
        }
    }

    // Without questions the division would be 0/0, so stars stay 0.
    if (!questions.empty()) {
        // Quotient first, then the product, truncated toward zero: 7/10 of 90 is 62.
        double product = (static_cast<double>(out.score) / static_cast<double>(questions.size())) *
                         static_cast<double>(rewardStars);
        // Converting a double outside the int64 range is undefined behaviour, so the product is
        // clamped before the cast.
        constexpr double kLimit = 9.2e18;  // inside the int64 range
        product = std::clamp(std::trunc(product), -kLimit, kLimit);
        out.stars = static_cast<std::int64_t>(product);
    }
    return out;
}

base::Time AddHours(const base::Time& t, std::int64_t hours) {
    // A time counts as local when its offset equals the local zone's at that instant, so a fixed
    // offset that happens to coincide is treated as local too.
    const bool local = t.offset == base::LocalOffset(t.sec);
    const std::int64_t maxDay = base::DaysFromCivil(9999, 12, 31);
    const std::int64_t minDay = base::DaysFromCivil(1, 1, 1);
    const std::int32_t maxOff = local ? base::LocalOffset(maxDay * 86400) : t.offset;
    const std::int32_t minOff = local ? base::LocalOffset(minDay * 86400) : t.offset;
    const base::Time latest{maxDay * 86400 + 86399 - maxOff, 999'999'999, maxOff};
    const base::Time earliest{minDay * 86400 - minOff, 0, minOff};

    std::int64_t seconds = 0, sec = 0;
    // Zero hours cannot overflow, so the sign of hours tells which end was passed.
    if (__builtin_mul_overflow(hours, std::int64_t{3600}, &seconds) || __builtin_add_overflow(t.sec, seconds, &sec))
        return hours > 0 ? latest : earliest;
    base::Time out{sec, t.nsec, t.offset};
    if (latest < out) return latest;
    if (out < earliest) return earliest;
    // The offset is looked up again for the new instant: 24 hours after 12:00, across a one-hour
    // spring change, shows 13:00.
    if (local) out.offset = base::LocalOffset(out.sec);
    return out;
}

RepeatDecision DecideRepeat(const models::Quiz& quiz, const models::QuizAttempt* latest, const base::Time& now) {
    RepeatDecision d;
    if (latest == nullptr) return d;
    // Tested before the cooldown, so a quiz that can't be repeated never reports a next available
    // time.
    if (!quiz.CanRepeat) {
        d.allowed = false;
        d.refusal = kQuizCompleted;
        return d;
    }
    if (!quiz.RepeatCooldownHours) return d;
    base::Time next = AddHours(latest->CompletedAt, *quiz.RepeatCooldownHours);
    // Open again exactly at the instant the cooldown ends.
    if (now < next) {
        d.allowed = false;
        d.nextAvailableAt = next;
        d.refusal = kQuizOnCooldown;
    }
    return d;
}

}  // namespace service
