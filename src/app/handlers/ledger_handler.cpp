#include "app/handlers/ledger_handler.h"

#include <string>
#include <utility>

#include "app/envelope/envelope.h"
#include "app/handlers/paging.h"
#include "app/middleware/auth.h"

namespace handlers {

namespace {
// The most entries one page may hold; without "limit" a page is the whole ledger.
constexpr std::int64_t kMaxLedgerPage = 1000;
}  // namespace

core::Result<void> LedgerHandler::GetMyLedger(http::Ctx& c) {
    std::string refusal;
    auto page = ParsePage(c, kMaxLedgerPage, std::nullopt, refusal);
    if (!page) return Failure(c, 400, refusal);
    auto user = middleware::GetTelegramUser(c);
    if (!user) return Failure(c, 401, "User not authenticated");
    auto entries = ledgerService->GetLedger(c.Context(), user->ID, page->limit, page->offset);
    if (!entries) {
        LogFailure("get stars ledger", entries.error());
        return Failure(c, 500, "Failed to retrieve stars ledger");
    }
    return Success(c, 200, "Stars ledger retrieved successfully", *entries);
}

core::Result<void> LedgerHandler::GetUserLedger(http::Ctx& c) {
    auto id = http::ParseInt64Param(c.Params("id"));
    if (!id) return Failure(c, 400, "Invalid user ID");
    std::string refusal;
    auto page = ParsePage(c, kMaxLedgerPage, std::nullopt, refusal);
    if (!page) return Failure(c, 400, refusal);
    auto entries = ledgerService->GetUserLedger(c.Context(), *id, page->limit, page->offset);
    if (!entries) {
        if (core::IsNoRows(entries.error())) return Failure(c, 404, "User not found");
        LogFailure("get stars ledger", entries.error());
        return Failure(c, 500, "Failed to retrieve stars ledger");
    }
    return Success(c, 200, "Stars ledger retrieved successfully", *entries);
}

std::shared_ptr<LedgerHandler> NewLedgerHandler(std::shared_ptr<service::LedgerService> ledgerService) {
    return std::make_shared<LedgerHandler>(std::move(ledgerService));
}

}  // namespace handlers
