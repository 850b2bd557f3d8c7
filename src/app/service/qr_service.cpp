#include "app/service/qr_service.h"
#include "platform/base/text.h"

#include <sys/random.h>

#include <algorithm>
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

// The usual redemption in one round trip: reads the record (KEYS[1]) and,
// when it is an unused record exactly as the service writes it (type and
// value plain texts), stores it with "used":true instead (ARGV[1] the expiry
// in seconds). Answers nil when the key is gone, {record, 1} when it was
// marked, and {record} when it was left as it is (already used, or in
// another form: the compare-and-set above then decides).
const redis::Script kRedeemScript(R"lua(
local current = redis.call('GET', KEYS[1])
if current == false then
  return false
end
if not string.find(current, '^{"type":"[^"\\%c]*","value":"[^"\\%c]*","used":false}$') then
  return {current}
end
redis.call('SET', KEYS[1], string.sub(current, 1, -7) .. 'true}', 'EX', ARGV[1])
return {current, 1}
)lua");

// A changed record is re-checked; a token record changes only once (to used),
// so more than a couple of rounds means something outside the system keeps
// rewriting the key.
constexpr int kMaxMarkRounds = 8;

// A token Redis holds no record of.
base::Error unknownToken() { return base::Kind(kQRTokenUnknown, "invalid or expired token", base::Code::NotFound); }

std::string tokenKey(std::string_view token) { return std::string(kQRTokenKeyPrefix) + std::string(token); }

class qrService final : public QRService {
public:
    qrService(repository::DB db, std::shared_ptr<repository::QRScanRepository> qrScanRepo,
              std::shared_ptr<repository::QRCodeRepository> qrCodeRepo, std::shared_ptr<AdminService> adminSvc,
              std::shared_ptr<QuizService> quizSvc, std::shared_ptr<redis::Client> redisClient, QRSettings settings)
        : db(std::move(db)),
          qrScanRepo(std::move(qrScanRepo)),
          qrCodeRepo(std::move(qrCodeRepo)),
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

    base::Result<void> CheckTokenValue(const base::Context& ctx, const std::string& qrType,
                                       const std::string& value) override {
        auto refuse = [](std::string msg) {
            return base::Fail(base::Kind(kInvalidQRValue, std::move(msg), base::Code::Refused));
        };
        if (qrType == models::QRScanTypeReward) {
            // A code must not mint more than staff could grant, nor take stars away.
            auto amount = base::ParseInt64(value);
            if (!amount || *amount < 1) return refuse("Reward value must be a positive whole number of stars");
            if (*amount > maxRewardStars)
                return refuse("Reward value must be at most " + std::to_string(maxRewardStars) + " stars");
        } else if (qrType == models::QRScanTypeQuiz) {
            auto id = base::ParseInt64(value);
            if (!id) return refuse("Quiz value must be a quiz ID");
            auto quiz = quizSvc->GetQuizByID(ctx, *id);
            if (!quiz) {
                if (base::IsNoRows(quiz.error())) return refuse("Quiz value names no existing quiz");
                return base::Fail(base::Wrap("failed to get quiz", std::move(quiz.error())));
            }
        }
        return {};
    }

    base::Result<std::string> GenerateUniqueToken(const base::Context& ctx, const std::string& qrType,
                                                  const std::string& value) override {
        auto tokens = IssueBatch(ctx, qrType, value, 1, std::nullopt);
        if (!tokens) return base::Fail(std::move(tokens.error()));
        return std::move(tokens->front());
    }

    base::Result<std::vector<std::string>> IssueBatch(const base::Context& ctx, const std::string& qrType,
                                                      const std::string& value, std::int64_t count,
                                                      std::optional<std::int64_t> issuedBy) override {
        std::vector<std::string> tokens;
        tokens.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        for (std::int64_t i = 0; i < count; ++i) {
            auto token = generateRandomToken();
            if (!token) return base::Fail(base::Wrap("failed to generate token", std::move(token.error())));
            tokens.push_back(std::move(*token));
        }
        if (tokens.empty()) return base::Fail("no tokens to issue");
        // The record comes first: every code Redis holds can be found again.
        auto batch = qrCodeRepo->RecordBatch(ctx, qrType, value, issuedBy, tokens);
        if (!batch) return base::Fail(base::Wrap("failed to record issued tokens", std::move(batch.error())));

        const std::string encoded = json::Encode(models::QRTokenData{qrType, value, false});
        for (auto it = tokens.begin(); it != tokens.end(); ++it) {
            if (auto r = redis->Set(tokenKey(*it), encoded, kQRTokenTTLSeconds); !r) {
                // Those not stored were never issued.
                (void)qrCodeRepo->ForgetCodes(ctx, *batch, std::vector<std::string>(it, tokens.end()));
                return base::Fail(base::Wrap("failed to store token in Redis", std::move(r.error())));
            }
        }
        return tokens;
    }

    base::Result<std::vector<models::QRBatch>> ListBatches(const base::Context& ctx, std::optional<std::int64_t> limit,
                                                           std::int64_t offset) override {
        return qrCodeRepo->ListBatches(ctx, limit, offset);
    }

    base::Result<models::QRTokenData> ValidateUniqueToken(const base::Context& ctx, const std::string& token) override {
        const std::string key = tokenKey(token);
        const std::string ttl = std::to_string(kQRTokenTTLSeconds);
        std::string stored;
        auto marked = redis->Run(kRedeemScript, {key}, {ttl});
        if (!marked && marked.error().is(redis::kRedisError)) {
            // A server that refused the script (a replica, scripts turned
            // off): read the record, then the compare-and-set below.
            auto got = redis->Get(key);
            if (!got) return base::Fail(base::Wrap("failed to get token from Redis", std::move(got.error())));
            if (!*got) return base::Fail(unknownToken());
            stored = std::move(**got);
        } else {
            if (!marked) return base::Fail(base::Wrap("failed to get token from Redis", std::move(marked.error())));
            if (marked->type == redis::Reply::Type::Nil) return base::Fail(unknownToken());
            if (marked->type != redis::Reply::Type::Array || marked->elements.empty() ||
                marked->elements[0].type != redis::Reply::Type::Bulk)
                return base::Fail(base::Wrap("failed to get token from Redis",
                                             base::New("redis: unexpected reply to the redeem script")));
            stored = std::move(marked->elements[0].str);
            if (marked->elements.size() == 2) {
                TRY_ASSIGN(auto data, json::Decode<models::QRTokenData>(stored), "failed to unmarshal token data");
                data.Used = true;
                return data;
            }
        }

        // Check the record as read, then swap in the used record only if the
        // key still holds exactly what was checked; otherwise check again
        // what it holds now (normally the record another redemption marked).
        for (int round = 0; round < kMaxMarkRounds; ++round) {
            TRY_ASSIGN(auto data, json::Decode<models::QRTokenData>(stored), "failed to unmarshal token data");
            if (data.Used) return base::Fail(base::Conflict("token has already been used"));

            data.Used = true;
            std::string updated = json::Encode(data);

            TRY_ASSIGN(auto r, redis->Run(kMarkUsedScript, {key}, {stored, updated, ttl}),
                       "failed to update token in Redis");
            switch (r.type) {
                case redis::Reply::Type::Integer:
                    if (r.integer == 1) return data;
                    break;
                case redis::Reply::Type::Nil: return base::Fail(unknownToken());
                case redis::Reply::Type::Bulk: stored = std::move(r.str); continue;
                default: break;
            }
            return base::Fail(base::Wrap("failed to update token in Redis",
                                         base::New("redis: unexpected reply to the mark-used script")));
        }
        return base::Fail(base::Wrap("failed to update token in Redis",
                                     base::New("token record changed concurrently too often")));
    }

    base::Result<models::QRValidateResponse> ValidatePayload(const base::Context& ctx, std::int64_t userID,
                                                             const std::string& payload) override {
        const std::string token = tokenOf(payload);
        auto data = ValidateUniqueToken(ctx, token);
        if (!data) {
            if (data.error().is(kQRTokenUnknown)) return unknownToRedis(ctx, token, std::move(data.error()));
            return base::Fail(std::move(data.error()));
        }
        return processTokenData(ctx, userID, *data, token);
    }

    base::Result<QRCode> GetQRCode(const base::Context& ctx, const std::string& token) override {
        // Only the form tokens are issued in can name a stored one.
        if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
            return base::Fail(base::Kind(kQRCodeNotFound, "QR code not found", base::Code::NotFound));
        auto got = redis->Get(tokenKey(token));
        if (!got) return base::Fail(base::Wrap("failed to get token from Redis", std::move(got.error())));
        QRCode code;
        code.payload = hasTemplate ? linkPrefix + token + linkSuffix : token;
        if (!*got) {
            // A code Redis lost can still be printed from PostgreSQL's record.
            auto known = qrCodeRepo->Lookup(ctx, token, kQRTokenTTLSeconds);
            if (!known) return base::Fail(base::Wrap("failed to look up issued token", std::move(known.error())));
            if (!known->type || (!known->issuedLive && !known->redeemed))
                return base::Fail(base::Kind(kQRCodeNotFound, "QR code not found", base::Code::NotFound));
            code.data = models::QRTokenData{*known->type, *known->value, known->redeemed};
            return code;
        }
        auto data = json::Decode<models::QRTokenData>(**got);
        if (!data) return base::Fail(base::Wrap("failed to unmarshal token data", std::move(data.error())));
        code.data = std::move(*data);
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
    bool isStaff(const base::Context& ctx, std::int64_t userID) {
        auto role = adminSvc->GetUserRole(ctx, userID);
        return role && (*role == types::RoleAdmin || *role == types::RoleOperator);
    }

    // 16 bytes from the kernel's cryptographic random source as 32 lower-case hex digits.
    static base::Result<std::string> generateRandomToken() {
        unsigned char buf[16];
        std::size_t filled = 0;
        while (filled < sizeof buf) {
            ssize_t n = getrandom(buf + filled, sizeof buf - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return base::Fail(std::string("getrandom: ") + std::strerror(errno));
            }
            filled += static_cast<std::size_t>(n);
        }
        return base::Hex(buf, sizeof buf);
    }

    // Redis has no record of the token. PostgreSQL tells a redeemed token
    // (its Redis record lost or expired: still used) and an issued, unexpired
    // one (Redis lost it: the store failed, not the caller) from one that
    // never was or has expired.
    base::Result<models::QRValidateResponse> unknownToRedis(const base::Context& ctx, const std::string& token,
                                                            base::Error unknown) {
        auto known = qrCodeRepo->Lookup(ctx, token, kQRTokenTTLSeconds);
        if (!known) return base::Fail(base::Wrap("failed to look up issued token", std::move(known.error())));
        if (known->redeemed) return base::Fail(base::Conflict("token has already been used"));
        if (known->issuedLive)
            // A failure of the server (no code: its text is the answer's).
            return base::Fail(base::Kind(kQRStoreLostData, "QR code store has lost this code; try again later"));
        return base::Fail(std::move(unknown));
    }

    base::Result<models::QRValidateResponse> processTokenData(const base::Context& ctx, std::int64_t userID,
                                                              const models::QRTokenData& tokenData,
                                                              const std::string& payload) {
        models::QRScan scan;
        scan.UserID = userID;
        scan.Source = models::QRScanSourceInApp;
        scan.Value = payload;

        models::QRValidateResponse resp;
        if (tokenData.Type == models::QRScanTypeReward) {
            scan.Type = models::QRScanTypeReward;
            auto amount = base::ParseInt64(tokenData.Value);
            if (!amount) return base::Fail("invalid reward amount: " + tokenData.Value);
            models::StarsChange change{models::LedgerKindQRReward, std::nullopt, std::nullopt, payload, std::nullopt};
            auto done = redeem(ctx, payload, std::move(scan), [&](const base::Context& txCtx) -> base::Result<void> {
                if (auto r = adminSvc->GrantStars(txCtx, userID, *amount, change); !r)
                    return base::Fail(base::Wrap("failed to grant reward", std::move(r.error())));
                return {};
            });
            if (!done) return base::Fail(std::move(done.error()));
            resp.Type = "REWARD";
            resp.Data.text = "{\"amount\":" + std::to_string(*amount) + "}";
        } else if (tokenData.Type == models::QRScanTypeQuiz) {
            scan.Type = models::QRScanTypeQuiz;
            auto id = base::ParseInt64(tokenData.Value);
            if (!id) return base::Fail("invalid quiz ID: " + tokenData.Value);
            TRY_ASSIGN(auto quiz, quizSvc->GetQuizByID(ctx, *id), "failed to get quiz");
            const bool hiddenQuiz = rules.playableQuizzesOnly && !quiz.IsActive;
            const bool staff = (hiddenQuiz || rules.hideCorrectAnswers) && isStaff(ctx, userID);
            // An inactive quiz is, for players, a quiz that is not there.
            if (hiddenQuiz && !staff) return base::Fail(base::Wrap("failed to get quiz", base::NoRows()));
            if (auto done = redeem(ctx, payload, std::move(scan)); !done) return base::Fail(std::move(done.error()));
            resp.Type = "OPEN_QUIZ";
            resp.Data = rules.hideCorrectAnswers && !staff ? QuizWithoutCorrectFlags(quiz)
                                                           : json::Raw{json::Encode(quiz)};
        } else if (tokenData.Type == models::QRScanTypeShop) {
            scan.Type = models::QRScanTypeShop;
            if (auto done = redeem(ctx, payload, std::move(scan)); !done) return base::Fail(std::move(done.error()));
            resp.Type = "SHOP_ACTION";
            std::string data = "{\"action\":";
            json::WriteString(data, tokenData.Value);
            data.push_back('}');
            resp.Data.text = std::move(data);
        } else {
            return base::Fail("unknown token type: " + tokenData.Type);
        }
        return resp;
    }

    // One transaction: the redemption's row (a token redeemed before, whose
    // Redis record was lost or rolled back, is refused here), the action
    // (the stars credit with its ledger row) and the scan row.
    template <class Action>
    base::Result<void> redeem(const base::Context& ctx, const std::string& token, models::QRScan scan, Action action) {
        auto tx = db->Begin(ctx);
        if (!tx) return base::Fail(base::Wrap("failed to begin transaction", std::move(tx.error())));
        database::RollbackOnExit guard(**tx, ctx);
        base::Context txCtx = repository::WithTx(ctx, *tx);
        auto first = qrCodeRepo->RecordRedemption(txCtx, token, scan.UserID);
        if (!first) return base::Fail(base::Wrap("failed to record redemption", std::move(first.error())));
        if (!*first) return base::Fail(base::Conflict("token has already been used"));
        if (auto r = action(txCtx); !r) return r;
        if (auto r = qrScanRepo->Create(txCtx, std::move(scan)); !r)
            return base::Fail(base::Wrap("failed to record scan", std::move(r.error())));
        if (auto r = (*tx)->Commit(ctx); !r)
            return base::Fail(base::Wrap("failed to commit transaction", std::move(r.error())));
        return {};
    }
    base::Result<void> redeem(const base::Context& ctx, const std::string& token, models::QRScan scan) {
        return redeem(ctx, token, std::move(scan), [](const base::Context&) -> base::Result<void> { return {}; });
    }

    repository::DB db;
    std::shared_ptr<repository::QRScanRepository> qrScanRepo;
    std::shared_ptr<repository::QRCodeRepository> qrCodeRepo;
    std::shared_ptr<AdminService> adminSvc;
    std::shared_ptr<QuizService> quizSvc;
    std::shared_ptr<redis::Client> redis;
    GameRules rules;
    bool hasTemplate = false;
    std::string linkPrefix, linkSuffix;
    std::int64_t maxRewardStars;
};

}  // namespace

std::shared_ptr<QRService> NewQRService(repository::DB db, std::shared_ptr<repository::QRScanRepository> qrScanRepo,
                                        std::shared_ptr<repository::QRCodeRepository> qrCodeRepo,
                                        std::shared_ptr<AdminService> adminSvc, std::shared_ptr<QuizService> quizSvc,
                                        std::shared_ptr<redis::Client> redisClient, QRSettings settings) {
    return std::make_shared<qrService>(std::move(db), std::move(qrScanRepo), std::move(qrCodeRepo), std::move(adminSvc),
                                       std::move(quizSvc), std::move(redisClient), std::move(settings));
}

}  // namespace service
