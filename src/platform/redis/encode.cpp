// RESP2 commands: an array of bulk strings.
#include "platform/redis/resp.h"

namespace redis::resp {

// The byte length before each argument lets it contain CRLF or NUL. {"GET", "k"} becomes *2, $3,
// GET, $1, k, each ended by CRLF.
std::string Encode(const std::vector<std::string>& args) {
    std::string out;
    std::size_t size = 16;
    for (const auto& a : args) size += a.size() + 16;
    out.reserve(size);
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (const auto& a : args) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out += a;
        out += "\r\n";
    }
    return out;
}

}  // namespace redis::resp
