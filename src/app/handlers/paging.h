// The optional "limit" and "offset" query parameters of the list routes.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "app/repository/repository.h"

namespace handlers {

// The longest page of GET /api/user/purchases and GET /api/user/transactions.
inline constexpr std::int64_t kMaxHistoryPage = 1000;

// "limit" (1 to maxLimit; `defaultLimit` when absent, all when that is
// absent too) and "offset" (0 or more; 0 when absent). A bad value fails
// with the text of the route's 400 answer.
base::Result<repository::Page> ParsePage(const http::Ctx& c, std::optional<std::int64_t> defaultLimit,
                                         std::int64_t maxLimit);

}  // namespace handlers
