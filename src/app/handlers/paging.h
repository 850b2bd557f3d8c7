// The paging parameters of list routes: "limit" (1 to a route's maximum;
// absent: the route's default, which may be all) and "offset" (0 or more;
// absent: 0). A bad value is the caller's 400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace handlers {

struct Page {
    std::optional<std::int64_t> limit;  // absent: no limit
    std::int64_t offset = 0;
};

// The page a request asks for, or the message of its 400.
std::optional<Page> ParsePage(http::Ctx& c, std::int64_t maxLimit, std::optional<std::int64_t> defaultLimit,
                              std::string& refusal);

}  // namespace handlers
