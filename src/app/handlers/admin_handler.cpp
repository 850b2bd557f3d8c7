#include "app/handlers/admin_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "app/envelope/envelope.h"
#include "app/models/models.h"
#include "platform/qrcode/qrcode.h"

namespace handlers {

namespace {
constexpr std::int64_t kMaxQRCodesPerBatch = 100;
// Every code of a batch keeps its value in Redis for 30 days.
constexpr std::size_t kMaxQRValueBytes = 256;
}  // namespace

core::Result<void> AdminHandler::GrantStars(http::Ctx& c) {
    auto req = c.BodyParser<models::GrantStarsRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");

    if (auto r = adminService->GrantStars(c.Context(), req->UserID, req->Amount); !r)
        return ServiceFailure(c, "grant stars", r.error(), 500);
    return Success(c, 200, "Stars granted successfully");
}

core::Result<void> AdminHandler::GenerateQRCodes(http::Ctx& c) {
    auto req = c.BodyParser<models::GenerateQRCodesRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->Type.empty()) return Failure(c, 400, "Type cannot be empty");
    if (req->Value.empty()) return Failure(c, 400, "Value cannot be empty");
    if (req->Count < 1 || req->Count > kMaxQRCodesPerBatch) return Failure(c, 400, "Count must be between 1 and 100");
    if (req->Type != models::QRScanTypeReward && req->Type != models::QRScanTypeQuiz &&
        req->Type != models::QRScanTypeShop)
        return Failure(c, 400, "Invalid type. Must be 'reward', 'quiz', or 'shop'");
    if (req->Value.size() > kMaxQRValueBytes) return Failure(c, 400, "Value must be at most 256 bytes");
    // The value is checked once, before anything is written to Redis.
    if (auto r = qrService->CheckTokenValue(c.Context(), req->Type, req->Value); !r) {
        if (r.error().is(service::kInvalidQRValue)) return Failure(c, 400, r.error().message);
        return ServiceFailure(c, "generate QR token", r.error(), 500, "Failed to generate QR codes");
    }

    // One token after the other; tokens issued before a failure stay valid
    // in Redis but are not returned.
    std::vector<std::string> tokens;
    tokens.reserve(static_cast<std::size_t>(req->Count));
    for (std::int64_t i = 0; i < req->Count; ++i) {
        auto token = qrService->GenerateUniqueToken(c.Context(), req->Type, req->Value);
        if (!token) return ServiceFailure(c, "generate QR token", token.error(), 500, "Failed to generate QR codes");
        tokens.push_back(std::move(*token));
    }

    models::GenerateQRCodesResponse resp;
    resp.Tokens = std::move(tokens);
    return Success(c, 201, std::to_string(resp.Tokens->size()) + " unique QR codes generated successfully", resp);
}

core::Result<void> AdminHandler::CreateOperator(http::Ctx& c) {
    auto req = c.BodyParser<models::CreateOperatorRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->TelegramID == 0) return Failure(c, 400, "Telegram ID cannot be empty");
    if (req->Name.empty()) return Failure(c, 400, "Name cannot be empty");

    if (auto r = adminService->CreateOperator(c.Context(), req->TelegramID, req->Name); !r)
        return ServiceFailure(c, "create operator", r.error(), 500);
    return Success(c, 201, "Operator created successfully");
}

core::Result<void> AdminHandler::DeleteOperator(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid Telegram ID");

    if (auto r = adminService->DeleteOperator(c.Context(), *id); !r)
        return ServiceFailure(c, "delete operator", r.error(), 500);
    return Success(c, 200, "Operator deleted successfully");
}

core::Result<void> AdminHandler::GetAnalytics(http::Ctx& c) {
    auto analytics = adminService->GetAnalytics(c.Context());
    if (!analytics) return ServiceFailure(c, "get analytics", analytics.error(), 500, "Failed to retrieve analytics");
    return Success(c, 200, "Analytics retrieved successfully", *analytics);
}

core::Result<void> AdminHandler::ListOperators(http::Ctx& c) {
    auto staff = adminService->ListOperators(c.Context());
    if (!staff) return ServiceFailure(c, "list operators", staff.error(), 500, "Failed to retrieve operators");
    return Success(c, 200, "Operators retrieved successfully", *staff);
}

core::Result<void> AdminHandler::GetQRCodeImage(http::Ctx& c) {
    auto format = http::QueryValue(c.Query(), "format");
    const bool png = format && *format == "png";
    if (format && !png && *format != "svg") return Failure(c, 400, "Invalid format. Must be 'svg' or 'png'");

    auto code = qrService->GetQRCode(c.Context(), std::string(c.Params("token")));
    if (!code) {
        if (code.error().is(service::kQRCodeNotFound)) return Failure(c, 404, "QR code not found");
        return ServiceFailure(c, "get QR code", code.error(), 500, "Failed to retrieve QR code");
    }
    auto matrix = qrcode::Encode(code->payload);
    core::Result<std::string> image = matrix ? (png ? qrcode::PNG(*matrix) : qrcode::SVG(*matrix))
                                             : core::Result<std::string>(core::Fail(matrix.error()));
    if (!image) return ServiceFailure(c, "render QR code", image.error(), 500, "Failed to render QR code");
    // A used code is still shown (a printed sheet may be reprinted), marked as used.
    c.Set("X-QR-Used", code->data.Used ? "true" : "false");
    c.Set("Cache-Control", "no-store");
    c.Send(std::move(*image), png ? "image/png" : "image/svg+xml");
    return {};
}

std::shared_ptr<AdminHandler> NewAdminHandler(std::shared_ptr<service::AdminService> adminSvc,
                                              std::shared_ptr<service::QRService> qrSvc) {
    return std::make_shared<AdminHandler>(std::move(adminSvc), std::move(qrSvc));
}

}  // namespace handlers
