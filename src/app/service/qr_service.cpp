#include "app/service/qr_service.h"
#include "platform/base/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/json/json.h"
#include "platform/base/parse.h"

namespace service {

namespace {

// Marks a token used only if its record is still exactly the one the caller
// read and checked: KEYS[1] the token's key, ARGV[1] the record as read,
// ARGV[2] the record with "used":true, ARGV[3] the expiry in seconds.
// Answers 1 when the record was replaced, nil when the key is gone, and the
// current record when another writer changed it in between. Redis runs the
// script as one step, so of any number of overlapping redemptions only one
// can replace the unused record.
const redis::Script kMarkUsedScript(R"lua(
local current = redis.call('GET', KEYS[1])
if current == false then
  return false
end
if current == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
  return 1
end
return current
)lua");

// A changed record is re-checked; a token record changes only once (to used),
// so more than a couple of rounds means something outside the system keeps
// rewriting the key.
constexpr int kMaxMarkRounds = 8;

std::string tokenKey(std::string_view token) { return std::string(kQRTokenKeyPrefix) + std::string(token); }

class qrService final : public QRService {
public:
    qrService(std::shared_ptr<repository::QRScanRepository> qrScanRepo, std::shared_ptr<AdminService> adminSvc,
              std::shared_ptr<QuizService> quizSvc, std::shared_ptr<redis::Client> redisClient, QRSettings settings)
        : qrScanRepo(std::move(qrScanRepo)),
          adminSvc(std::move(adminSvc)),
          quizSvc(std::move(quizSvc)),
          redis(std::move(redisClient)),
          rules(settings.rules),
          maxRewardStars(settings.maxRewardStars) {
        // The template's text before and after its "{token}".
        if (auto at = settings.linkTemplate.find(kTokenPlaceholder); at != std::string::npos) {
            linkPrefix = settings.linkTemplate.substr(0, at);
            linkSuffix = settings.linkTemplate.substr(at + kTokenPlaceholder.size());
            hasTemplate = true;
        }
    }

    core::Result<void> CheckTokenValue(const core::Context& ctx, const std::string& qrType,
                                       const std::string& value) override {
        auto refuse = [](std::string msg) {
            return core::Fail(core::Kind(kInvalidQRValue, std::move(msg), core::Code::Refused));
        };
        if (qrType == models::QRScanTypeReward) {
            // A code must not mint more than staff could grant, nor take stars away.
            auto amount = core::ParseInt64(value);
            if (!amount || *amount < 1) return refuse("Reward value must be a positive whole number of stars");
            if (*amount > maxRewardStars)
                return refuse("Reward value must be at most " + std::to_string(maxRewardStars) + " stars");
        } else if (qrType == models::QRScanTypeQuiz) {
            auto id = core::ParseInt64(value);
            if (!id) return refuse("Quiz value must be a quiz ID");
            auto quiz = quizSvc->GetQuizByID(ctx, *id);
            if (!quiz) {
                if (core::IsNoRows(quiz.error())) return refuse("Quiz value names no existing quiz");
                return core::Fail(core::Wrap("failed to get quiz", std::move(quiz.error())));
            }
        }
        return {};
    }

    core::Result<std::string> GenerateUniqueToken(const core::Context& ctx, const std::string& qrType,
                                                  const std::string& value) override {
        TRY_ASSIGN(auto token, generateRandomToken(), "failed to generate token");

        models::QRTokenData data{qrType, value, false};
        std::string encoded = json::Encode(data);

        TRY(redis->Set(tokenKey(token), encoded, kQRTokenTTLSeconds), "failed to store token in Redis");
        return token;
    }

    core::Result<models::QRTokenData> ValidateUniqueToken(const core::Context& ctx, const std::string& token) override {
        const std::string key = tokenKey(token);
        TRY_ASSIGN(auto got, redis->Get(key), "failed to get token from Redis");
        if (!got) return core::Fail(core::NotFound("invalid or expired token"));
        std::string stored = std::move(*got);

        // Check the record as read, then swap in the used record only if the
        // key still holds exactly what was checked; otherwise check again
        // what it holds now (normally the record another redemption marked).
        for (int round = 0; round < kMaxMarkRounds; ++round) {
            TRY_ASSIGN(auto data, json::Decode<models::QRTokenData>(stored), "failed to unmarshal token data");
            if (data.Used) return core::Fail(core::Conflict("token has already been used"));

            data.Used = true;
            std::string updated = json::Encode(data);

            TRY_ASSIGN(auto r,
                       redis->Run(kMarkUsedScript, {key}, {stored, updated, std::to_string(kQRTokenTTLSeconds)}),
                       "failed to update token in Redis");
            switch (r.type) {
                case redis::Reply::Type::Integer:
                    if (r.integer == 1) return data;
                    break;
                case redis::Reply::Type::Nil: return core::Fail(core::NotFound("invalid or expired token"));
                case redis::Reply::Type::Bulk: stored = std::move(r.str); continue;
                default: break;
            }
            return core::Fail(core::Wrap("failed to update token in Redis",
                                         core::New("redis: unexpected reply to the mark-used script")));
        }
        return core::Fail(core::Wrap("failed to update token in Redis",
                                     core::New("token record changed concurrently too often")));
    }

    core::Result<models::QRValidateResponse> ValidatePayload(const core::Context& ctx, std::int64_t userID,
                                                             const std::string& payload) override {
        const std::string token = tokenOf(payload);
        TRY_ASSIGN(auto data, ValidateUniqueToken(ctx, token));
        return processTokenData(ctx, userID, data, token);
    }

    core::Result<QRCode> GetQRCode(const core::Context& ctx, const std::string& token) override {
        // Only the form tokens are issued in can name a stored one.
        if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
            return core::Fail(core::Kind(kQRCodeNotFound, "QR code not found", core::Code::NotFound));
        TRY_ASSIGN(auto got, redis->Get(tokenKey(token)), "failed to get token from Redis");
        if (!got) return core::Fail(core::Kind(kQRCodeNotFound, "QR code not found", core::Code::NotFound));
        TRY_ASSIGN(auto data, json::Decode<models::QRTokenData>(*got), "failed to unmarshal token data");
        QRCode code;
        code.payload = hasTemplate ? linkPrefix + token + linkSuffix : token;
        code.data = std::move(data);
        return code;
    }

private:
    static constexpr std::string_view kTokenPlaceholder = "{token}";

    // The token a scanned payload names: the text between the link
    // template's two parts when it has the template's form, else the payload
    // itself.
    std::string tokenOf(const std::string& payload) const {
        if (hasTemplate && payload.size() > linkPrefix.size() + linkSuffix.size() && payload.starts_with(linkPrefix) &&
            payload.ends_with(linkSuffix))
            return payload.substr(linkPrefix.size(), payload.size() - linkPrefix.size() - linkSuffix.size());
        return payload;
    }

    // Staff see quizzes whole; a failed role look-up counts as a player.
    bool isStaff(const core::Context& ctx, std::int64_t userID) {
        auto role = adminSvc->GetUserRole(ctx, userID);
        return role && (*role == types::RoleAdmin || *role == types::RoleOperator);
    }

    // 16 bytes from the kernel's cryptographic random source as 32 lower-case hex digits.
    static core::Result<std::string> generateRandomToken() {
        unsigned char buf[16];
        std::size_t filled = 0;
        while (filled < sizeof buf) {
            ssize_t n = getrandom(buf + filled, sizeof buf - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return core::Fail(std::string("getrandom: ") + std::strerror(errno));
            }
            filled += static_cast<std::size_t>(n);
        }
        return core::Hex(buf, sizeof buf);
    }

    core::Result<models::QRValidateResponse> processTokenData(const core::Context& ctx, std::int64_t userID,
                                                              const models::QRTokenData& tokenData,
                                                              const std::string& payload) {
        models::QRScan scan;
        scan.UserID = userID;
        scan.Source = models::QRScanSourceInApp;
        scan.Value = payload;

        models::QRValidateResponse resp;
        if (tokenData.Type == models::QRScanTypeReward) {
            scan.Type = models::QRScanTypeReward;
            auto amount = core::ParseInt64(tokenData.Value);
            if (!amount) return core::Fail("invalid reward amount: " + tokenData.Value);
            TRY(adminSvc->GrantStars(ctx, userID, *amount), "failed to grant reward");
            recordScan(ctx, std::move(scan));
            resp.Type = "REWARD";
            resp.Data.text = "{\"amount\":" + std::to_string(*amount) + "}";
        } else if (tokenData.Type == models::QRScanTypeQuiz) {
            scan.Type = models::QRScanTypeQuiz;
            auto id = core::ParseInt64(tokenData.Value);
            if (!id) return core::Fail("invalid quiz ID: " + tokenData.Value);
            TRY_ASSIGN(auto quiz, quizSvc->GetQuizByID(ctx, *id), "failed to get quiz");
            const bool hiddenQuiz = rules.playableQuizzesOnly && !quiz.IsActive;
            const bool staff = (hiddenQuiz || rules.hideCorrectAnswers) && isStaff(ctx, userID);
            // An inactive quiz is, for players, a quiz that is not there.
            if (hiddenQuiz && !staff) return core::Fail(core::Wrap("failed to get quiz", core::NoRows()));
            recordScan(ctx, std::move(scan));
            resp.Type = "OPEN_QUIZ";
            resp.Data = rules.hideCorrectAnswers && !staff ? QuizWithoutCorrectFlags(quiz)
                                                           : json::Raw{json::Encode(quiz)};
        } else if (tokenData.Type == models::QRScanTypeShop) {
            scan.Type = models::QRScanTypeShop;
            recordScan(ctx, std::move(scan));
            resp.Type = "SHOP_ACTION";
            std::string data = "{\"action\":";
            json::WriteString(data, tokenData.Value);
            data.push_back('}');
            resp.Data.text = std::move(data);
        } else {
            return core::Fail("unknown token type: " + tokenData.Type);
        }
        return resp;
    }

    // The scan row is a record of the redemption, not part of it: a failure
    // to write it changes neither the outcome nor the answer.
    void recordScan(const core::Context& ctx, models::QRScan scan) { (void)qrScanRepo->Create(ctx, std::move(scan)); }

    std::shared_ptr<repository::QRScanRepository> qrScanRepo;
    std::shared_ptr<AdminService> adminSvc;
    std::shared_ptr<QuizService> quizSvc;
    std::shared_ptr<redis::Client> redis;
    GameRules rules;
    bool hasTemplate = false;
    std::string linkPrefix, linkSuffix;
    std::int64_t maxRewardStars;
};

}  // namespace

std::shared_ptr<QRService> NewQRService(std::shared_ptr<repository::QRScanRepository> qrScanRepo,
                                        std::shared_ptr<AdminService> adminSvc, std::shared_ptr<QuizService> quizSvc,
                                        std::shared_ptr<redis::Client> redisClient, QRSettings settings) {
    return std::make_shared<qrService>(std::move(qrScanRepo), std::move(adminSvc), std::move(quizSvc),
                                       std::move(redisClient), std::move(settings));
}

}  // namespace service
