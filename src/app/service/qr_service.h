// One-time QR tokens: issued into Redis under "qr_token:<token>" with a
// 30-day expiry, redeemed once (stars credit, quiz look-up or shop action)
// and recorded as a qr_scans row. PostgreSQL keeps the batches issued and
// one row per redemption, written in the transaction that acts on it, so a
// token pays out at most once even when Redis lost or rolled back its
// record; Redis stays the fast path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/service/game_rules.h"
#include "platform/redis/redis.h"
#include "app/repository/qr_code_repository.h"
#include "app/repository/qr_scan_repository.h"
#include "app/service/admin_service.h"
#include "app/service/quiz_service.h"

namespace service {

// The Redis key prefix of a token, and the lifetime set on every write.
inline constexpr const char* kQRTokenKeyPrefix = "qr_token:";
inline constexpr std::int64_t kQRTokenTTLSeconds = 30 * 24 * 60 * 60;  // 2,592,000
// The key Redis keeps so that a data set that came back empty is noticed
// (written on every new connection when absent).
inline constexpr const char* kQRStoreMarkerKey = "qr_store:marker";
// The most stars a reward code may carry unless configured otherwise.
inline constexpr std::int64_t kDefaultMaxRewardStars = 1000000;
// The kind of CheckTokenValue's refusals: the request's fault, not a failure.
inline constexpr const char* kInvalidQRValue = "invalid_qr_value";
// The kind of a redemption refused because Redis has no record of a token
// that PostgreSQL knows as issued and unexpired: the store lost data.
inline constexpr const char* kQRStoreLostData = "qr_store_lost_data";
// The kind of "invalid or expired token".
inline constexpr const char* kQRTokenUnknown = "qr_token_unknown";

// How QR codes are shown and what redeeming one reveals.
struct QRSettings {
    // The text a code carries, "{token}" standing for the token (for example
    // a Mini App link); empty: the bare token. Redemption accepts both forms.
    std::string linkTemplate;
    GameRules rules;
    // The most stars a reward code may carry when it is issued.
    std::int64_t maxRewardStars = kDefaultMaxRewardStars;
};

// A stored token as staff see it: what its code carries and its record.
struct QRCode {
    std::string payload;
    models::QRTokenData data;
};

class QRService {
public:
    virtual ~QRService() = default;
    // Issues a fresh token holding {"type","value","used":false}, recorded
    // as a batch of one.
    virtual base::Result<std::string> GenerateUniqueToken(const base::Context& ctx, const std::string& qrType,
                                                          const std::string& value) = 0;
    // Issues `count` tokens as one batch of `issuedBy`: recorded in
    // PostgreSQL first, then stored in Redis one after the other. At a
    // failure the tokens stored so far stay issued (and listed with their
    // batch); the rest are forgotten.
    virtual base::Result<std::vector<std::string>> IssueBatch(const base::Context& ctx, const std::string& qrType,
                                                              const std::string& value, std::int64_t count,
                                                              std::optional<std::int64_t> issuedBy) = 0;
    // The batches issued, newest first; `limit` absent: all.
    virtual base::Result<std::vector<models::QRBatch>> ListBatches(
        const base::Context& ctx, std::optional<std::int64_t> limit, std::int64_t offset) = 0;
    // Marks the token used, in one indivisible Redis step, and returns its data (used true).
    virtual base::Result<models::QRTokenData> ValidateUniqueToken(const base::Context& ctx,
                                                                  const std::string& token) = 0;
    // Whether codes of `qrType` may be issued with `value`, checked once
    // before a batch: a reward value must be a whole number of stars from 1
    // to the configured maximum, a quiz value the id of an existing quiz.
    // A refusal carries the kind kInvalidQRValue and a message for the
    // client; a failure to look the quiz up carries no kind.
    virtual base::Result<void> CheckTokenValue(const base::Context& ctx, const std::string& qrType,
                                               const std::string& value) = 0;
    // Redeems a scanned payload for the user and returns the action's answer.
    virtual base::Result<models::QRValidateResponse> ValidatePayload(const base::Context& ctx, std::int64_t userID,
                                                                     const std::string& payload) = 0;
    // The token's record, read without changing it, and the payload its code
    // carries; from PostgreSQL's record when Redis lost it; the kind
    // kQRCodeNotFound when neither knows the token.
    virtual base::Result<QRCode> GetQRCode(const base::Context& ctx, const std::string& token) = 0;
};

// `db` opens the redemption transactions; `qrCodeRepo` keeps the issued and
// redeemed codes.
std::shared_ptr<QRService> NewQRService(repository::DB db, std::shared_ptr<repository::QRScanRepository> qrScanRepo,
                                        std::shared_ptr<repository::QRCodeRepository> qrCodeRepo,
                                        std::shared_ptr<AdminService> adminSvc, std::shared_ptr<QuizService> quizSvc,
                                        std::shared_ptr<redis::Client> redisClient, QRSettings settings = {});

}  // namespace service
