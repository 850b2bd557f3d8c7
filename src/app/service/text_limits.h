// The bounds every stored quiz, question and reward keeps (models/limits.h):
// the staff create and update routes refuse more with the kind kOverLimit.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "app/models/models.h"

namespace service {

// The kind of a staff write beyond the stored bounds: answered with 400.
inline constexpr const char* kOverLimit = "over_limit";

// Unicode code points in `s` (decoded texts are valid UTF-8).
std::size_t CountChars(std::string_view s);

// Title at most kMaxShortTextChars characters, description at most kMaxLongTextChars.
base::Result<void> CheckQuizLimits(const models::Quiz& quiz);
// Text and each option's text at most kMaxShortTextChars, at most kMaxOptionsPerQuestion options.
base::Result<void> CheckQuestionLimits(const models::Question& question);
// Title at most kMaxShortTextChars; description, instructions and delivery type at most kMaxLongTextChars.
base::Result<void> CheckRewardLimits(const models::Reward& reward);

}  // namespace service
