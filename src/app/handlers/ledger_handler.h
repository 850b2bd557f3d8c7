#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/service/ledger_service.h"

namespace handlers {

// The stars ledger: the caller's own, and any user's for staff.
class LedgerHandler {
public:
    explicit LedgerHandler(std::shared_ptr<service::LedgerService> ledgerService)
        : ledgerService(std::move(ledgerService)) {}

    // GET /api/stars/ledger
    base::Result<void> GetMyLedger(http::Ctx& c);
    // GET /api/admin/users/:id/ledger
    base::Result<void> GetUserLedger(http::Ctx& c);

private:
    std::shared_ptr<service::LedgerService> ledgerService;
};

std::shared_ptr<LedgerHandler> NewLedgerHandler(std::shared_ptr<service::LedgerService> ledgerService);

}  // namespace handlers
