// Staff routes under /api/admin: stars grants, QR code batches, operator
// management and analytics.
#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/admin_service.h"
#include "app/service/qr_service.h"

namespace handlers {

class AdminHandler {
public:
    AdminHandler(std::shared_ptr<service::AdminService> adminService, std::shared_ptr<service::QRService> qrService)
        : adminService(std::move(adminService)), qrService(std::move(qrService)) {}

    base::Result<void> GrantStars(http::Ctx& c);
    base::Result<void> GenerateQRCodes(http::Ctx& c);
    base::Result<void> CreateOperator(http::Ctx& c);
    base::Result<void> DeleteOperator(http::Ctx& c);
    base::Result<void> GetAnalytics(http::Ctx& c);
    base::Result<void> ListOperators(http::Ctx& c);
    // The QR batches issued, newest first, with their tokens (to print again).
    base::Result<void> ListQRBatches(http::Ctx& c);
    // A stored token's QR code as SVG (default) or PNG.
    base::Result<void> GetQRCodeImage(http::Ctx& c);

private:
    std::shared_ptr<service::AdminService> adminService;
    std::shared_ptr<service::QRService> qrService;
};

std::shared_ptr<AdminHandler> NewAdminHandler(std::shared_ptr<service::AdminService> adminSvc,
                                              std::shared_ptr<service::QRService> qrSvc);

}  // namespace handlers
