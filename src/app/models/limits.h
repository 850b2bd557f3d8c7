// The largest quiz and the longest texts the server stores. The staff
// routes refuse more, so every stored quiz stays within them, and requests
// that can only be in proportion to a quiz (a submission) are bounded by
// them before anything else is read.
#pragma once

#include <cstddef>

namespace models {

// Questions one quiz may hold.
inline constexpr std::size_t kMaxQuestionsPerQuiz = 200;
// Options one question may hold.
inline constexpr std::size_t kMaxOptionsPerQuestion = 20;

// The longest compact JSON text of a submission within these bounds (every
// answer present, every id at its longest, 20 characters): what a body limit
// derived from the largest quiz must at least allow, before white space.
inline constexpr std::size_t kMaxSubmissionJSONBytes =
    16 + kMaxQuestionsPerQuiz * (56 + kMaxOptionsPerQuestion * 21);

// Characters (Unicode code points) of a quiz or reward title, a question's
// text and an option's text.
inline constexpr std::size_t kMaxShortTextChars = 1'000;
// Characters of a description, a reward's instructions and its delivery type.
inline constexpr std::size_t kMaxLongTextChars = 10'000;

}  // namespace models
