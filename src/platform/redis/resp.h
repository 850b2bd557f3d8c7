// RESP2 wire format: command encoding and reply parsing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/redis.h"

namespace redis::resp {

// A command as an array of bulk strings.
std::string Encode(const std::vector<std::string>& args);

enum class ParseStatus { Ok, Incomplete, Invalid };

struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    std::size_t consumed = 0;  // bytes of one complete reply (Ok only)
    std::string error;         // what is wrong (Invalid only)
};

// Parses one reply from the front of `buf`. Incomplete means more bytes are
// needed; nothing is consumed then. Error replies become Type::Error values.
ParseResult Parse(std::string_view buf, Reply& out);

}  // namespace redis::resp
