// Storage of QR redemptions: one qr_scans row per redeemed token.
#pragma once

#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "app/models/models.h"
#include "app/repository/repository.h"

namespace repository {

class QRScanRepository {
public:
    virtual ~QRScanRepository() = default;
    // Inserts the scan (on the context's transaction when there is one) and
    // returns it with the id and scan time the database assigned.
    virtual base::Result<models::QRScan> Create(const base::Context& ctx, models::QRScan scan) = 0;
};

std::shared_ptr<QRScanRepository> NewQRScanRepository(DB db);

}  // namespace repository
