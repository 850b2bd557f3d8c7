// Init data signed the way a Mini App's client receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// Init data for the Telegram user `id` named `firstName` (with `username`
// unless empty), signed with `botToken` and dated `authDate` (now when unset).
std::string InitData(std::string_view botToken, std::int64_t id, std::string firstName = "Tester",
                     std::optional<std::int64_t> authDate = std::nullopt, std::string username = "");

// Seconds since the epoch, now.
std::int64_t UnixNow();

}  // namespace testsupport
