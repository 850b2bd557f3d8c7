/*
 * Turns the first text or count beyond its bound into a failed Result and leaves the quiz,
 * question or reward it was given unchanged. The public checks go field by field and return at the
 * first refusal, so a write with several long texts reports just one of them. Lengths are counted
 * in code points rather than bytes, which gives Cyrillic text the same room as Latin.
 */
#include "app/service/text_limits.h"

#include <optional>
#include <string>

namespace service {

namespace {

// Gives text and option-count refusals the same kind and code, so callers can match on kOverLimit
// alone.
base::Result<void> overLimit(std::string msg) {
    return base::Fail(base::Kind(kOverLimit, std::move(msg), base::Code::Refused));
}

// Refuses `text` when it holds more than `most` characters, naming the field.
base::Result<void> checkText(std::string_view field, std::string_view text, std::size_t most) {
    // A text of at most `most` bytes cannot hold more characters; only longer ones are counted.
    if (text.size() <= most || CountChars(text) <= most) return {};
    return overLimit(std::string(field) + " is longer than " + std::to_string(most) + " characters");
}

base::Result<void> checkOptionalText(std::string_view field, const std::optional<std::string>& text,
                                     std::size_t most) {
    return text ? checkText(field, std::string_view(*text), most) : base::Result<void>{};
}

}  // namespace

// A continuation byte has the form 10xxxxxx. The word "Да" is the bytes D0 94 D0 B0: each D0
// counts, 94 and B0 do not, giving 2.
std::size_t CountChars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;  // every byte but a continuation byte starts one
    return n;
}

base::Result<void> CheckQuizLimits(const models::Quiz& quiz) {
    if (auto r = checkText("title", quiz.Title, models::kMaxShortTextChars); !r) return r;
    return checkOptionalText("description", quiz.Description, models::kMaxLongTextChars);
}

base::Result<void> CheckQuestionLimits(const models::Question& question) {
    if (auto r = checkText("text", question.Text, models::kMaxShortTextChars); !r) return r;
    if (!question.Options) return {};
    // The count is checked first, so the loop below runs over at most kMaxOptionsPerQuestion
    // options.
    if (question.Options->size() > models::kMaxOptionsPerQuestion)
        return overLimit("question cannot have more than " + std::to_string(models::kMaxOptionsPerQuestion) +
                         " options");
    // The index in the reported field starts at 0: a long second option is named options[1].text.
    for (std::size_t i = 0; i < question.Options->size(); ++i)
        if (auto r = checkText("options[" + std::to_string(i) + "].text", (*question.Options)[i].Text,
                               models::kMaxShortTextChars);
            !r)
            return r;
    return {};
}

base::Result<void> CheckRewardLimits(const models::Reward& reward) {
    if (auto r = checkText("title", reward.Title, models::kMaxShortTextChars); !r) return r;
    if (auto r = checkOptionalText("description", reward.Description, models::kMaxLongTextChars); !r) return r;
    if (auto r = checkOptionalText("instructions", reward.Instructions, models::kMaxLongTextChars); !r) return r;
    return checkText("delivery_type", reward.DeliveryType, models::kMaxLongTextChars);
}

}  // namespace service
