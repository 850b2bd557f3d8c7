/*
 * Reads the page of a list request from its query text and stops at the first bad value, so a
 * wrong limit is reported before a wrong offset.
 */
#include "app/handlers/paging.h"

#include <string>

namespace handlers {

base::Result<repository::Page> ParsePage(const http::Ctx& c, std::optional<std::int64_t> defaultLimit,
                                         std::int64_t maxLimit) {
    repository::Page page;
    page.Limit = defaultLimit;
    if (auto text = http::QueryValue(c.Query(), "limit")) {
        auto n = http::ParseInt64Param(*text);
        // A present but unreadable limit is refused, not replaced by the default. With maxLimit
        // 500, 500 passes and 501 fails.
        if (!n || *n < 1 || *n > maxLimit)
            return base::Fail("Limit must be between 1 and " + std::to_string(maxLimit));
        page.Limit = *n;
    }
    if (auto text = http::QueryValue(c.Query(), "offset")) {
        auto n = http::ParseInt64Param(*text);
        if (!n || *n < 0) return base::Fail("Offset must be a whole number of 0 or more");
        page.Offset = *n;
    }
    return page;
}

}  // namespace handlers
