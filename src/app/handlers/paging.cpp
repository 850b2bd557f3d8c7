#include "app/handlers/paging.h"

namespace handlers {

std::optional<Page> ParsePage(http::Ctx& c, std::int64_t maxLimit, std::optional<std::int64_t> defaultLimit,
                              std::string& refusal) {
    Page page;
    page.limit = defaultLimit;
    if (auto text = http::QueryValue(c.Query(), "limit")) {
        auto n = http::ParseInt64Param(*text);
        if (!n || *n < 1 || *n > maxLimit) {
            refusal = "Limit must be between 1 and " + std::to_string(maxLimit);
            return std::nullopt;
        }
        page.limit = *n;
    }
    if (auto text = http::QueryValue(c.Query(), "offset")) {
        auto n = http::ParseInt64Param(*text);
        if (!n || *n < 0) {
            refusal = "Offset must be a whole number of 0 or more";
            return std::nullopt;
        }
        page.offset = *n;
    }
    return page;
}

}  // namespace handlers
