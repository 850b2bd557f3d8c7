// Strict decimal integers: an optional "+" or "-", then digits only, within
// the 64-bit range. Used for path parameters, token values and auth dates.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

inline std::optional<std::int64_t> ParseInt64(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::nullopt;
    // from_chars takes a leading '-' but not '+'.
    std::string_view num = (s.front() == '+') ? digits : s;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
    return v;
}

}  // namespace base
