#include "app/handlers/qr_handler.h"

#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/middleware/auth.h"
#include "app/models/models.h"

namespace handlers {

using namespace envelope;

base::Result<void> QRHandler::Validate(http::Ctx& c) {
    auto req = c.BodyParser<models::QRValidateRequest>();
    if (!req) return Failure(c, 400, "Cannot parse JSON");
    if (req->Payload.empty()) return Failure(c, 400, "Payload cannot be empty");

    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");

    // Every refusal of the service, and every failure but an unreachable
    // database's (503), is the client's 400; a code that Redis lost is the
    // store's failure (503), not the caller's.
    auto resp = qrService->ValidatePayload(c.Context(), user->ID, req->Payload);
    if (!resp) {
        const bool lost = resp.error().is(service::kQRStoreLostData);
        return ServiceFailure(c, "validate QR payload", resp.error(), lost ? 503 : 400);
    }
    return Success(c, 200, "QR payload validated successfully", *resp);
}

std::shared_ptr<QRHandler> NewQRHandler(std::shared_ptr<service::QRService> s) {
    return std::make_shared<QRHandler>(std::move(s));
}

}  // namespace handlers
