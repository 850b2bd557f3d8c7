/*
 * Answers the staff requests for stars grants, operators, analytics and QR codes. A handler parses
 * and checks its input first, then calls one of the two services and wraps the result in the
 * envelope, so malformed requests are refused with 400 before a service does any work. Service
 * errors mostly pass through ServiceFailure, which logs them and turns an unreachable store into
 * 503. The QR image is the one successful answer sent without the envelope.
 */
#include "app/handlers/admin_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "app/envelope/envelope.h"
#include "app/handlers/paging.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"
#include "platform/qrcode/qrcode.h"

namespace handlers {

using namespace envelope;

namespace {
// The refusal texts in GenerateQRCodes spell out 100 and 256, so they must change together with
// these limits.
constexpr std::int64_t kMaxQRCodesPerBatch = 100;
// Every code of a batch keeps its value in Redis for 30 days.
constexpr std::size_t kMaxQRValueBytes = 256;
// Batches per page of the list (each with up to 100 tokens).
constexpr std::int64_t kDefaultQRBatchPage = 50;
// A page of this size can carry 500 x 100 = 50,000 tokens.
constexpr std::int64_t kMaxQRBatchPage = 500;
}  // namespace

base::Result<void> AdminHandler::GrantStars(http::Ctx& c) {
    auto req = c.BodyParser<models::GrantStarsRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");

    // The ledger names the admin who granted.
    models::StarsChange change{models::LedgerKindGrant, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Without a stored caller the grant still goes ahead, with GrantedBy left as built above.
    if (auto caller = middleware::GetTelegramUser(c)) change.GrantedBy = caller->ID;
    // No message is passed, so the client gets the error's own text, except that an Internal error
    // answers "Failed to grant stars". A refusal keeps the status 500 given here.
    if (auto r = adminService->GrantStars(c.Context(), req->UserID, req->Amount, change); !r)
        return ServiceFailure(c, "grant stars", r.error(), 500);
    return Success(c, 200, "Stars granted successfully");
}

// The checks run in order and the first that fails picks the message, so a request with both an
// empty type and a bad count hears only about the type.
base::Result<void> AdminHandler::GenerateQRCodes(http::Ctx& c) {
    auto req = c.BodyParser<models::GenerateQRCodesRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->Type.empty()) return Failure(c, 400, "Type cannot be empty");
    if (req->Value.empty()) return Failure(c, 400, "Value cannot be empty");
    if (req->Count < 1 || req->Count > kMaxQRCodesPerBatch) return Failure(c, 400, "Count must be between 1 and 100");
    if (req->Type != models::QRScanTypeReward && req->Type != models::QRScanTypeQuiz &&
        req->Type != models::QRScanTypeShop)
        return Failure(c, 400, "Invalid type. Must be 'reward', 'quiz', or 'shop'");
    // The limit counts bytes, not letters: 128 Cyrillic letters in UTF-8 take 256 bytes and pass,
    // 129 take 258 and are refused.
    if (req->Value.size() > kMaxQRValueBytes) return Failure(c, 400, "Value must be at most 256 bytes");
    // The value is checked once, before anything is written to Redis.
    if (auto r = qrService->CheckTokenValue(c.Context(), req->Type, req->Value); !r) {
        // A value the service rejects is the client's mistake and answers 400 with the reason.
        // Other errors, such as a failed store call, get the fixed text below.
        if (r.error().is(service::kInvalidQRValue)) return Failure(c, 400, r.error().message);
        return ServiceFailure(c, "generate QR token", r.error(), 500, "Failed to generate QR codes");
    }

    // One batch, recorded with the staff member who issued it; tokens issued
    // before a failure stay valid in Redis (and listed with their batch) but
    // are not returned.
    std::optional<std::int64_t> issuedBy;
    // Stays empty when no caller is stored; the batch is then issued without a staff member.
    if (auto caller = middleware::GetTelegramUser(c)) issuedBy = caller->ID;
    auto tokens = qrService->IssueBatch(c.Context(), req->Type, req->Value, req->Count, issuedBy);
    if (!tokens) return ServiceFailure(c, "generate QR token", tokens.error(), 500, "Failed to generate QR codes");

    models::GenerateQRCodesResponse resp;
    resp.Tokens = std::move(*tokens);
    // The number in the message is that of the tokens returned, not the requested Count.
    return Success(c, 201, std::to_string(resp.Tokens->size()) + " unique QR codes generated successfully", resp);
}

base::Result<void> AdminHandler::CreateOperator(http::Ctx& c) {
    auto req = c.BodyParser<models::CreateOperatorRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    // Zero counts as no ID given.
    if (req->TelegramID == 0) return Failure(c, 400, "Telegram ID cannot be empty");
    if (req->Name.empty()) return Failure(c, 400, "Name cannot be empty");

    // As in GrantStars, the answer carries the error's own text unless the error is Internal.
    if (auto r = adminService->CreateOperator(c.Context(), req->TelegramID, req->Name); !r)
        return ServiceFailure(c, "create operator", r.error(), 500);
    return Success(c, 201, "Operator created successfully");
}

base::Result<void> AdminHandler::DeleteOperator(http::Ctx& c) {
    // The path parameter is text; one that does not parse as a 64-bit integer never reaches the
    // service.
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid Telegram ID");

    if (auto r = adminService->DeleteOperator(c.Context(), *id); !r)
        return ServiceFailure(c, "delete operator", r.error(), 500);
    return Success(c, 200, "Operator deleted successfully");
}

base::Result<void> AdminHandler::GetAnalytics(http::Ctx& c) {
    auto analytics = adminService->GetAnalytics(c.Context());
    // The fixed message keeps the cause out of the answer; it goes to the process log only.
    if (!analytics) return ServiceFailure(c, "get analytics", analytics.error(), 500, "Failed to retrieve analytics");
    return Success(c, 200, "Analytics retrieved successfully", *analytics);
}

base::Result<void> AdminHandler::ListOperators(http::Ctx& c) {
    auto staff = adminService->ListOperators(c.Context());
    if (!staff) return ServiceFailure(c, "list operators", staff.error(), 500, "Failed to retrieve operators");
    return Success(c, 200, "Operators retrieved successfully", *staff);
}

base::Result<void> AdminHandler::ListQRBatches(http::Ctx& c) {
    auto page = ParsePage(c, kDefaultQRBatchPage, kMaxQRBatchPage);
    // ParsePage words its own errors for the client, so the text is passed on unchanged.
    if (!page) return Failure(c, 400, page.error().message);
    auto batches = qrService->ListBatches(c.Context(), page->Limit, page->Offset);
    if (!batches) return ServiceFailure(c, "list QR batches", batches.error(), 500, "Failed to retrieve QR batches");
    return Success(c, 200, "QR batches retrieved successfully", *batches);
}

base::Result<void> AdminHandler::GetQRCodeImage(http::Ctx& c) {
    auto format = http::QueryValue(c.Query(), "format");
    // The comparison is exact: "png" gives PNG, no format gives SVG, and "PNG" or "gif" is
    // refused.
    const bool png = format && *format == "png";
    if (format && !png && *format != "svg") return Failure(c, 400, "Invalid format. Must be 'svg' or 'png'");

    auto code = qrService->GetQRCode(c.Context(), std::string(c.Params("token")));
    if (!code) {
        // An unknown token is answered directly, so unlike the errors below it writes no failure
        // line to the process log.
        if (code.error().is(service::kQRCodeNotFound)) return Failure(c, 404, "QR code not found");
        return ServiceFailure(c, "get QR code", code.error(), 500, "Failed to retrieve QR code");
    }
    // Encoding and rendering can each fail. An encoding error is carried over into the image
    // result, so the single check below covers both steps.
    auto matrix = qrcode::Encode(code->payload);
    base::Result<std::string> image = matrix ? (png ? qrcode::PNG(*matrix) : qrcode::SVG(*matrix))
                                             : base::Result<std::string>(base::Fail(matrix.error()));
    if (!image) return ServiceFailure(c, "render QR code", image.error(), 500, "Failed to render QR code");
    // A used code is still shown (a printed sheet may be reprinted), marked as used.
    c.Set("X-QR-Used", code->data.Used ? "true" : "false");
    // The used mark can change between two requests, and a cached copy would keep showing the old
    // one.
    c.Set("Cache-Control", "no-store");
    c.Send(std::move(*image), png ? "image/png" : "image/svg+xml");
    return {};
}

std::shared_ptr<AdminHandler> NewAdminHandler(std::shared_ptr<service::AdminService> adminSvc,
                                              std::shared_ptr<service::QRService> qrSvc) {
    return std::make_shared<AdminHandler>(std::move(adminSvc), std::move(qrSvc));
}

}  // namespace handlers
