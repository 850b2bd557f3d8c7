// Settings of the game that change what players see and may play, and the
// player's view of a quiz.
#pragma once

#include "app/models/models.h"
#include "platform/json/json.h"

namespace service {

struct GameRules {
    // Callers who are not staff never receive "is_correct" of an option.
    bool hideCorrectAnswers = false;
    // An inactive quiz is not found for callers who are not staff, and no
    // submission to it is accepted.
    bool playableQuizzesOnly = false;
};

// Error kinds that handlers answer with their own statuses.
inline constexpr const char* kQuizNotActive = "quiz_not_active";
inline constexpr const char* kPurchaseNotPending = "purchase_not_pending";
inline constexpr const char* kInvalidInput = "invalid_input";
inline constexpr const char* kQRCodeNotFound = "qr_code_not_found";

// The quiz's JSON form without the "is_correct" member of any option.
json::Raw QuizWithoutCorrectFlags(const models::Quiz& quiz);

}  // namespace service
