#include "app/handlers/qr_handler.h"

#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"

namespace handlers {

core::Result<void> QRHandler::Validate(http::Ctx& c) {
    auto req = c.BodyParser<models::QRValidateRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->Payload.empty()) return Failure(c, 400, "Payload cannot be empty");

    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");

    // Every refusal of the service, and every failure but an unreachable
    // database's (503), is the client's 400.
    auto resp = qrService->ValidatePayload(c.Context(), user->ID, req->Payload);
    if (!resp) return ServiceFailure(c, "validate QR payload", resp.error(), 400);
    return Success(c, 200, "QR payload validated successfully", *resp);
}

std::shared_ptr<QRHandler> NewQRHandler(std::shared_ptr<service::QRService> s) {
    return std::make_shared<QRHandler>(std::move(s));
}

}  // namespace handlers
