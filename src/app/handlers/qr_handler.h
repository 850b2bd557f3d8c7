// POST /api/qr/validate: a user redeems a scanned QR token.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/qr_service.h"

namespace handlers {

class QRHandler {
public:
    explicit QRHandler(std::shared_ptr<service::QRService> qrService) : qrService(std::move(qrService)) {}

    base::Result<void> Validate(http::Ctx& c);

private:
    std::shared_ptr<service::QRService> qrService;
};

std::shared_ptr<QRHandler> NewQRHandler(std::shared_ptr<service::QRService> s);

}  // namespace handlers
