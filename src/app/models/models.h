// Domain records, request and answer bodies, and text enumerations. Each
// record's kFields table is the single source of its JSON form (member
// order, keys, omission rules) and of its row mapping (column name = key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/models/limits.h"
#include "platform/json/json.h"

namespace models {

using fields::F;
using fields::kOmitEmpty;
using fields::List;
using base::Time;

// Text enumerations: any text is held; the named constants are the known values.
using QuestionType = std::string;
// This constant and those below are pointers to characters, while the aliases are std::string.
// Comparing a held value with a constant compares the text; comparing two constants with each
// other would compare addresses. The aliases are all the same type, so the compiler does not
// notice a delivery type stored as a question type.
inline constexpr const char* QuestionTypeSingle = "single";
inline constexpr const char* QuestionTypeMultiple = "multiple";

using DeliveryType = std::string;
inline constexpr const char* DeliveryTypePhysical = "physical";
inline constexpr const char* DeliveryTypeDigital = "digital";

using PurchaseStatus = std::string;
// A Purchase starts with an empty Status, not with "pending", so whoever builds one has to set it.
inline constexpr const char* PurchaseStatusPending = "pending";
inline constexpr const char* PurchaseStatusDelivered = "delivered";
inline constexpr const char* PurchaseStatusCancelled = "cancelled";

using TransactionType = std::string;
// These tell the direction of a Transaction, whereas the ledger kinds below tell the reason for a
// change.
inline constexpr const char* TransactionEarned = "earned";
inline constexpr const char* TransactionSpent = "spent";

using QRScanType = std::string;
// Known texts of QRScan::Type. Since the type is plain text, code that branches on it also needs
// an answer for a value that is none of the three.
inline constexpr const char* QRScanTypeReward = "reward";
inline constexpr const char* QRScanTypeQuiz = "quiz";
inline constexpr const char* QRScanTypeShop = "shop";

using QRScanSource = std::string;
inline constexpr const char* QRScanSourceInApp = "in_app";

// What changed a balance: the kind of a stars ledger entry.
using LedgerKind = std::string;
// The kind also tells which reference of a LedgerEntry to expect, so a new kind needs a decision
// about the references it fills.
inline constexpr const char* LedgerKindOpening = "opening";  // a balance from before the ledger, or set elsewhere
inline constexpr const char* LedgerKindQuizReward = "quiz_reward";
inline constexpr const char* LedgerKindPurchase = "purchase";
inline constexpr const char* LedgerKindRefund = "refund";  // a cancelled purchase
inline constexpr const char* LedgerKindQRReward = "qr_reward";
inline constexpr const char* LedgerKindGrant = "grant";

using AdminRole = std::string;
// There is no constant for an ordinary user here: "user" appears in RoleResponse, not among the
// roles named for an Admin record.
inline constexpr const char* AdminRoleAdmin = "admin";
inline constexpr const char* AdminRoleOperator = "operator";

// An account is identified by its Telegram id; the record has no separate id of its own. The
// provisioning middleware fills the id and the three names and leaves the rest at the defaults,
// which gives a new account a balance of 0.
struct User {
    std::int64_t TelegramID = 0;
    // The names are optional because Telegram accounts may lack them. Provisioning turns an empty
    // name from the init data into an absent one, so "not set" has one form for the users it
    // creates.
    std::optional<std::string> Username;
    std::optional<std::string> FirstName;
    std::optional<std::string> LastName;
    // The current total; LedgerEntry::BalanceAfter records what it was after each single change,
    // so the two have to move together.
    std::int64_t StarsBalance = 0;
    Time CreatedAt;
    static constexpr auto kFields = std::tuple{
        F("telegram_id", &User::TelegramID),     F("username", &User::Username),
        F("first_name", &User::FirstName),       F("last_name", &User::LastName),
        F("stars_balance", &User::StarsBalance), F("created_at", &User::CreatedAt)};
};

// A staff member, keyed by Telegram id like User. The record does not include the user's names or
// balance; Name is a separate text of its own.
struct Admin {
    std::int64_t TelegramID = 0;
    AdminRole Role;
    std::optional<std::string> Name;
    // Absent when no adding staff member is recorded, which keeps that case apart from an id of 0.
    std::optional<std::int64_t> AddedBy;
    Time AddedAt;
    static constexpr auto kFields = std::tuple{F("telegram_id", &Admin::TelegramID), F("role", &Admin::Role),
                                               F("name", &Admin::Name), F("added_by", &Admin::AddedBy),
                                               F("added_at", &Admin::AddedAt)};
};

struct Option {
    std::int64_t ID = 0;
    std::string Text;
    // The table gives this key no omission rule, so the JSON of an Option tells whether it is
    // correct, also when the value is false.
    bool IsCorrect = false;
    static constexpr auto kFields = std::tuple{F("id", &Option::ID), F("text", &Option::Text),
                                               F("is_correct", &Option::IsCorrect)};
};

// A question carries its options inside it, so one read of a Question gives all that is needed to
// show it or to mark an answer. QuizID points back to the quiz, also when the question is nested
// in Quiz::Questions.
struct Question {
    std::int64_t ID = 0;
    std::int64_t QuizID = 0;
    std::string Text;
    QuestionType Type;
    // The limit of 20 does not cut a longer body down to a valid one: up to 21 options are kept,
    // and the extra one lets a later check see that the body held too many.
    List<Option> Options;
    // The position is a value of its own, not the place in a list, so code that needs the
    // questions in order has to sort by it.
    std::int64_t OrderIndex = 0;
    static constexpr auto kFields = std::tuple{
        F("id", &Question::ID),     F("quiz_id", &Question::QuizID),  F("text", &Question::Text),
        F("type", &Question::Type),
        F("options", &Question::Options, fields::kNone, kMaxOptionsPerQuestion),  // a body keeps one more at most
        F("order_index", &Question::OrderIndex)};
};

// Quiz settings, with the questions only at times. Because "questions" is omitted when empty, a
// quiz read without its questions and a quiz that has none look the same in JSON.
struct Quiz {
    std::int64_t ID = 0;
    std::string Title;
    std::optional<std::string> Description;
    std::optional<std::string> ImageURL;
    std::int64_t RewardStars = 0;
    // The flag and TimerPerQuestion are separate, and the struct does not tie them together: it
    // can hold true with no time, or a time with false. Code that uses the time has to look at
    // both.
    bool HasTimer = false;
    std::optional<std::int64_t> TimerPerQuestion;
    bool CanRepeat = false;
    // Stands beside CanRepeat in the same way. Absent means that no waiting time is recorded,
    // which the type keeps apart from 0 hours.
    std::optional<std::int64_t> RepeatCooldownHours;
    // Starts false, so a Quiz built without setting it is inactive.
    bool IsActive = false;
    std::optional<std::int64_t> CreatedBy;
    Time CreatedAt;
    List<Question> Questions;  // attached only when one quiz is read; never a column
    static constexpr auto kFields = std::tuple{F("id", &Quiz::ID),
                                               F("title", &Quiz::Title),
                                               F("description", &Quiz::Description),
                                               F("image_url", &Quiz::ImageURL),
                                               F("reward_stars", &Quiz::RewardStars),
                                               F("has_timer", &Quiz::HasTimer),
                                               F("timer_per_question", &Quiz::TimerPerQuestion),
                                               F("can_repeat", &Quiz::CanRepeat),
                                               F("repeat_cooldown_hours", &Quiz::RepeatCooldownHours),
                                               F("is_active", &Quiz::IsActive),
                                               F("created_by", &Quiz::CreatedBy),
                                               F("created_at", &Quiz::CreatedAt),
                                               F("questions", &Quiz::Questions, kOmitEmpty, kMaxQuestionsPerQuiz)};
};

// One question's chosen options, used both in a submission that comes in and in an attempt that is
// kept. A change to its keys therefore changes the request body and the form of
// QuizAttempt::Answers at once.
struct UserAnswer {
    std::int64_t QuestionID = 0;
    // A list even for a question of type "single", so the number of ids has to be checked against
    // the question's type elsewhere. An empty list is still written, since there is no omission
    // rule.
    List<std::int64_t> OptionIDs;
    // A submission's answer names at most as many options as a question can have.
    static constexpr auto kFields = std::tuple{
        F("question_id", &UserAnswer::QuestionID),
        F("option_ids", &UserAnswer::OptionIDs, fields::kNone, kMaxOptionsPerQuestion)};
};

// One completed run of a quiz by a user. A repeated quiz gives several records with the same
// UserID and QuizID, so only ID tells them apart.
struct QuizAttempt {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    std::int64_t QuizID = 0;
    std::int64_t Score = 0;
    // Kept with the attempt, apart from Quiz::RewardStars, so a later change of the quiz's reward
    // leaves past attempts as they were.
    std::int64_t StarsEarned = 0;
    Time CompletedAt;
    // No limit is set on this list; the one of 200 sits on SubmissionRequest::Answers, the body
    // that brings answers in.
    List<UserAnswer> Answers;
    static constexpr auto kFields = std::tuple{F("id", &QuizAttempt::ID),
                                               F("user_id", &QuizAttempt::UserID),
                                               F("quiz_id", &QuizAttempt::QuizID),
                                               F("score", &QuizAttempt::Score),
                                               F("stars_earned", &QuizAttempt::StarsEarned),
                                               F("completed_at", &QuizAttempt::CompletedAt),
                                               F("answers", &QuizAttempt::Answers)};
};

struct Reward {
    std::int64_t ID = 0;
    std::string Title;
    std::optional<std::string> Description;
    std::optional<std::string> ImageURL;
    std::int64_t PriceStars = 0;
    // The type is written with its namespace because the member has the same name: an unqualified
    // DeliveryType would change its meaning inside the class, which C++ does not allow.
    models::DeliveryType DeliveryType;
    std::optional<std::string> Instructions;
    // Starts at 0, as IsActive starts false, so a Reward built without setting them is neither in
    // stock nor active.
    std::int64_t Stock = 0;
    bool IsActive = false;
    std::optional<std::int64_t> CreatedBy;
    Time CreatedAt;
    static constexpr auto kFields = std::tuple{F("id", &Reward::ID),
                                               F("title", &Reward::Title),
                                               F("description", &Reward::Description),
                                               F("image_url", &Reward::ImageURL),
                                               F("price_stars", &Reward::PriceStars),
                                               F("delivery_type", &Reward::DeliveryType),
                                               F("instructions", &Reward::Instructions),
                                               F("stock", &Reward::Stock),
                                               F("is_active", &Reward::IsActive),
                                               F("created_by", &Reward::CreatedBy),
                                               F("created_at", &Reward::CreatedAt)};
};

struct Purchase {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    std::int64_t RewardID = 0;
    // What this purchase cost, held apart from Reward::PriceStars. If a reward is bought for 30
    // and its price then rises to 40, this still says 30.
    std::int64_t StarsSpent = 0;
    Time PurchasedAt;
    PurchaseStatus Status;
    static constexpr auto kFields = std::tuple{F("id", &Purchase::ID),
                                               F("user_id", &Purchase::UserID),
                                               F("reward_id", &Purchase::RewardID),
                                               F("stars_spent", &Purchase::StarsSpent),
                                               F("purchased_at", &Purchase::PurchasedAt),
                                               F("status", &Purchase::Status)};
};

// A purchase as the staff queue shows it: the purchase with the reward's
// title and the buyer's names (absent when the reward or the users row is
// gone, or the name is not set).
struct PurchaseDetails {
    // The first six members repeat Purchase with the same keys in the same order. A column added
    // to Purchase has to be added here and to this table by hand if the staff queue is to show it.
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    std::int64_t RewardID = 0;
    std::int64_t StarsSpent = 0;
    Time PurchasedAt;
    PurchaseStatus Status;
    // This and the three names are optional so that a purchase still has its entry when the reward
    // or the user cannot be found. The purchase's own members above do not depend on either.
    std::optional<std::string> RewardTitle;
    std::optional<std::string> Username;
    std::optional<std::string> FirstName;
    std::optional<std::string> LastName;
    static constexpr auto kFields = std::tuple{F("id", &PurchaseDetails::ID),
                                               F("user_id", &PurchaseDetails::UserID),
                                               F("reward_id", &PurchaseDetails::RewardID),
                                               F("stars_spent", &PurchaseDetails::StarsSpent),
                                               F("purchased_at", &PurchaseDetails::PurchasedAt),
                                               F("status", &PurchaseDetails::Status),
                                               F("reward_title", &PurchaseDetails::RewardTitle),
                                               F("username", &PurchaseDetails::Username),
                                               F("first_name", &PurchaseDetails::FirstName),
                                               F("last_name", &PurchaseDetails::LastName)};
};

// A record of one scan by one user. It holds the scanned type and value but no token, so it does
// not by itself say which issued code was used.
struct QRScan {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    QRScanType Type;
    // Optional, so a scan without a value differs from a scan whose value is empty text.
    std::optional<std::string> Value;
    Time ScannedAt;
    QRScanSource Source;
    static constexpr auto kFields = std::tuple{
        F("id", &QRScan::ID),       F("user_id", &QRScan::UserID),       F("type", &QRScan::Type),
        F("value", &QRScan::Value), F("scanned_at", &QRScan::ScannedAt), F("source", &QRScan::Source)};
};

// A line of a user's history for display. It has neither an id nor a user id, so it cannot be
// looked up again or matched to its owner once it is taken out of its list.
struct Transaction {
    TransactionType Type;
    std::int64_t Amount = 0;
    std::string Description;
    Time CreatedAt;
    static constexpr auto kFields = std::tuple{F("type", &Transaction::Type), F("amount", &Transaction::Amount),
                                               F("description", &Transaction::Description),
                                               F("created_at", &Transaction::CreatedAt)};
};

// One change of a user's stars: the signed amount, the balance after it,
// its kind and what it refers to (the attempt, the purchase, the QR token,
// the staff member who granted it; absent where the kind has none).
struct LedgerEntry {
    std::int64_t ID = 0;
    std::int64_t UserID = 0;
    // Positive when stars come in and negative when they go out. With a balance of 50, a purchase
    // for 20 gives Amount -20 and BalanceAfter 30; a grant of 10 after it gives Amount 10 and
    // BalanceAfter 40.
    std::int64_t Amount = 0;
    // Equals the user's previous BalanceAfter plus Amount, so a missing or reordered entry shows
    // up as a break between neighbours.
    std::int64_t BalanceAfter = 0;
    LedgerKind Kind;
    std::optional<std::int64_t> AttemptID;
    std::optional<std::int64_t> PurchaseID;
    // The one reference held as text; the others are numeric ids.
    std::optional<std::string> Token;
    std::optional<std::int64_t> GrantedBy;
    Time CreatedAt;
    static constexpr auto kFields = std::tuple{F("id", &LedgerEntry::ID),
                                               F("user_id", &LedgerEntry::UserID),
                                               F("amount", &LedgerEntry::Amount),
                                               F("balance_after", &LedgerEntry::BalanceAfter),
                                               F("kind", &LedgerEntry::Kind),
                                               F("attempt_id", &LedgerEntry::AttemptID),
                                               F("purchase_id", &LedgerEntry::PurchaseID),
                                               F("token", &LedgerEntry::Token),
                                               F("granted_by", &LedgerEntry::GrantedBy),
                                               F("created_at", &LedgerEntry::CreatedAt)};
};

// The kind and references of a balance change about to be made (the
// ledger row's other members come from the change itself).
struct StarsChange {
    // There is no kFields table in this struct, so it has no JSON form or row mapping and serves
    // only to pass values between functions. The members match those of LedgerEntry by name and
    // type, and a new reference has to be added to both.
    LedgerKind Kind;
    std::optional<std::int64_t> AttemptID;
    std::optional<std::int64_t> PurchaseID;
    std::optional<std::string> Token;
    std::optional<std::int64_t> GrantedBy;
};

// A batch of issued QR codes: what its codes carry, who issued it and
// when, its tokens in the order they were issued, and how many of them
// have been redeemed.
struct QRBatch {
    std::int64_t ID = 0;
    // One Type and Value serve the whole batch; its codes differ only in their tokens.
    std::string Type;
    std::string Value;
    std::int64_t Count = 0;
    // Counts tokens of this batch, so it lies between 0 and Count; with Count 10 and Redeemed 4,
    // six codes are still open.
    std::int64_t Redeemed = 0;
    std::optional<std::int64_t> IssuedBy;
    Time IssuedAt;
    List<std::string> Tokens;
    static constexpr auto kFields = std::tuple{F("id", &QRBatch::ID),
                                               F("type", &QRBatch::Type),
                                               F("value", &QRBatch::Value),
                                               F("count", &QRBatch::Count),
                                               F("redeemed", &QRBatch::Redeemed),
                                               F("issued_by", &QRBatch::IssuedBy),
                                               F("issued_at", &QRBatch::IssuedAt),
                                               F("tokens", &QRBatch::Tokens)};
};

struct CanRepeatResponse {
    bool CanRepeat = false;
    // Optional, so that "no time to report" needs no made-up date. The struct does not link it to
    // CanRepeat.
    std::optional<Time> NextAvailableAt;
    static constexpr auto kFields = std::tuple{F("can_repeat", &CanRepeatResponse::CanRepeat),
                                               F("next_available_at", &CanRepeatResponse::NextAvailableAt)};
};

// What one token stands for and whether it has been spent. The token itself is not a member, so
// code that passes this on has to carry the token alongside.
struct QRTokenData {
    std::string Type;
    std::string Value;
    bool Used = false;
    static constexpr auto kFields = std::tuple{F("type", &QRTokenData::Type), F("value", &QRTokenData::Value),
                                               F("used", &QRTokenData::Used)};
};

struct QRValidateResponse {
    std::string Type;
    // Holds finished JSON text, not a plain string: a text value has to be put in with its quotes
    // and escapes, or the whole answer stops being valid JSON. Its shape may differ from one Type
    // to another.
    json::Raw Data;  // any JSON value; empty text is written as null
    static constexpr auto kFields = std::tuple{F("type", &QRValidateResponse::Type),
                                               F("data", &QRValidateResponse::Data)};
};

// Totals over the whole service. The active counts are parts of the totals beside them, not
// additions: 12 quizzes with 5 active means 7 inactive ones, not 17 in all.
struct Analytics {
    std::int64_t TotalUsers = 0;
    std::int64_t TotalQuizzes = 0;
    std::int64_t ActiveQuizzes = 0;
    std::int64_t TotalRewards = 0;
    std::int64_t ActiveRewards = 0;
    std::int64_t TotalAttempts = 0;
    std::int64_t TotalPurchases = 0;
    std::int64_t TotalQRScans = 0;
    std::int64_t StarsDistributed = 0;
    std::int64_t StarsSpent = 0;
    static constexpr auto kFields = std::tuple{F("total_users", &Analytics::TotalUsers),
                                               F("total_quizzes", &Analytics::TotalQuizzes),
                                               F("active_quizzes", &Analytics::ActiveQuizzes),
                                               F("total_rewards", &Analytics::TotalRewards),
                                               F("active_rewards", &Analytics::ActiveRewards),
                                               F("total_attempts", &Analytics::TotalAttempts),
                                               F("total_purchases", &Analytics::TotalPurchases),
                                               F("total_qr_scans", &Analytics::TotalQRScans),
                                               F("stars_distributed", &Analytics::StarsDistributed),
                                               F("stars_spent", &Analytics::StarsSpent)};
};

// Request and answer bodies.

struct SubmissionRequest {
    // The limits here and in UserAnswer are the ones kMaxSubmissionJSONBytes is worked out from:
    // 20 options take 420 bytes, an answer 476, and 200 answers with the outer 16 come to 95216.
    // Raising either constant raises that number, and a body limit derived from it has to follow.
    List<UserAnswer> Answers;
    // At most one answer per question of the largest quiz.
    static constexpr auto kFields = std::tuple{
        F("answers", &SubmissionRequest::Answers, fields::kNone, kMaxQuestionsPerQuiz)};
};

struct QRValidateRequest {
    std::string Payload;
    static constexpr auto kFields = std::tuple{F("payload", &QRValidateRequest::Payload)};
};

struct GrantStarsRequest {
    // Both members are plain integers with 0 as the start value, so the struct cannot tell a
    // member that was not given from one sent as 0.
    std::int64_t UserID = 0;
    std::int64_t Amount = 0;
    static constexpr auto kFields = std::tuple{F("user_id", &GrantStarsRequest::UserID),
                                               F("amount", &GrantStarsRequest::Amount)};
};

// There is no role member, so a body of this form cannot ask for one; the role has to come from
// the code that handles it. Name is a plain string here but optional in Admin, so an empty name
// needs a decision when it is carried over.
struct CreateOperatorRequest {
    std::int64_t TelegramID = 0;
    std::string Name;
    static constexpr auto kFields = std::tuple{F("telegram_id", &CreateOperatorRequest::TelegramID),
                                               F("name", &CreateOperatorRequest::Name)};
};

struct GenerateQRCodesRequest {
    std::string Type;
    std::string Value;
    // How many codes are wanted, all with the same Type and Value; these three members reappear
    // under the same keys in QRBatch.
    std::int64_t Count = 0;
    static constexpr auto kFields = std::tuple{F("type", &GenerateQRCodesRequest::Type),
                                               F("value", &GenerateQRCodesRequest::Value),
                                               F("count", &GenerateQRCodesRequest::Count)};
};

struct GenerateQRCodesResponse {
    // Only the tokens are returned. Type, Value and the batch's id are not repeated, so a caller
    // that needs them has to keep its own request or read the batch.
    List<std::string> Tokens;
    static constexpr auto kFields = std::tuple{F("tokens", &GenerateQRCodesResponse::Tokens)};
};

// The caller's role as the access gates see it: "admin", "operator" or "user".
struct RoleResponse {
    // Plain text with an empty default; an ordinary user is reported as "user", not as an empty
    // role.
    std::string Role;
    static constexpr auto kFields = std::tuple{F("role", &RoleResponse::Role)};
};

}  // namespace models
