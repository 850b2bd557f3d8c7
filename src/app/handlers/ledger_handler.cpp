/*
 * Reads pages of the stars ledger, either the caller's own or that of the user named in the path.
 * Both handlers take their paging from ParsePage with the same limits and differ in where the user
 * ID comes from and in how a missing user is answered.
 */
#include "app/handlers/ledger_handler.h"

#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/handlers/paging.h"
#include "app/middleware/auth.h"

namespace handlers {

using namespace envelope;

base::Result<void> LedgerHandler::GetMyLedger(http::Ctx& c) {
    // The history routes' paging: without "limit" a page is the whole ledger.
    auto page = ParsePage(c, std::nullopt, kMaxHistoryPage);
    // Paging is checked before the caller, so a bad page answers 400 even without authentication.
    if (!page) return Failure(c, 400, page.error().message);
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto entries = ledgerService->GetLedger(c.Context(), user->ID, page->Limit, page->Offset);
    if (!entries) return ServiceFailure(c, "get stars ledger", entries.error(), 500, "Failed to retrieve stars ledger");
    return Success(c, 200, "Stars ledger retrieved successfully", *entries);
}

base::Result<void> LedgerHandler::GetUserLedger(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid user ID");
    auto page = ParsePage(c, std::nullopt, kMaxHistoryPage);
    if (!page) return Failure(c, 400, page.error().message);
    auto entries = ledgerService->GetUserLedger(c.Context(), *id, page->Limit, page->Offset);
    if (!entries) {
        // The service reports an unknown user as a no-rows error, which answers 404 instead of
        // 500. Both cases go through ServiceFailure, so the log line and the 503 for an
        // unreachable store still apply.
        const bool missing = base::IsNoRows(entries.error());
        return ServiceFailure(c, "get stars ledger", entries.error(), missing ? 404 : 500,
                              missing ? "User not found" : "Failed to retrieve stars ledger");
    }
    return Success(c, 200, "Stars ledger retrieved successfully", *entries);
}

std::shared_ptr<LedgerHandler> NewLedgerHandler(std::shared_ptr<service::LedgerService> ledgerService) {
    return std::make_shared<LedgerHandler>(std::move(ledgerService));
}

}  // namespace handlers
