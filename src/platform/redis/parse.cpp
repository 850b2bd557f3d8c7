// RESP2 replies: one reply at a time from the front of a buffer.
#include "platform/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace redis::resp {

namespace {

// Limits that keep a corrupt or hostile stream from making us allocate
// without bound: Redis itself caps bulk strings at 512 MB.
constexpr std::int64_t kMaxBulk = 512LL * 1024 * 1024;
constexpr std::int64_t kMaxElements = 1LL << 24;
// The outermost reply has depth 0, so depth 64 is still accepted and 65 is refused.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxLine = 1 << 20;

// Recursive parser over a borrowed buffer, with pos as the shared cursor. Its methods return false
// in two cases: an empty error means the input ends too early, a set one means it is malformed.
struct Parser {
    std::string_view buf;
    std::size_t pos = 0;
    std::string error;

    // Returns false with error empty when more input is needed.
    bool line(std::string_view& out) {
        auto end = buf.find("\r\n", pos);
        if (end == std::string_view::npos) {
            // Without this limit a stream that never sends CRLF would count as incomplete forever
            // and the caller's buffer would keep growing.
            if (buf.size() - pos > kMaxLine) return invalid("reply line too long");
            return false;
        }
        out = buf.substr(pos, end - pos);
        pos = end + 2;
        return true;
    }

    bool invalid(std::string msg) {
        error = std::move(msg);
        return false;
    }

    bool integer(std::string_view text, std::int64_t& v) {
        if (text.empty()) return invalid("empty integer");
        auto first = text.data(), last = text.data() + text.size();
        if (*first == '+') return invalid("invalid integer: " + std::string(text));
        auto [p, ec] = std::from_chars(first, last, v);
        // Trailing characters, as in "12x", and values beyond 64 bits are both refused.
        if (ec != std::errc() || p != last) return invalid("invalid integer: " + std::string(text));
        return true;
    }

    bool reply(Reply& out, int depth) {
        if (depth > kMaxDepth) return invalid("reply nested too deeply");
        if (pos >= buf.size()) return false;
        char type = buf[pos++];
        std::string_view text;
        // Each type starts with a line, so text holds a value for '+', '-' and ':', and a length
        // or count for '$' and '*'.
        if (!line(text)) return false;
        switch (type) {
            case '+':
                out.type = Reply::Type::Status;
                out.str = std::string(text);
                return true;
            case '-':
                out.type = Reply::Type::Error;
                out.str = std::string(text);
                return true;
            case ':': out.type = Reply::Type::Integer; return integer(text, out.integer);
            case '$': {
                std::int64_t n = 0;
                if (!integer(text, n)) return false;
                // Length -1 is the null bulk string and has no body; length 0 is an empty string,
                // still followed by CRLF.
                if (n == -1) {
                    out.type = Reply::Type::Nil;
                    return true;
                }
                if (n < 0 || n > kMaxBulk) return invalid("invalid bulk length: " + std::string(text));
                auto len = static_cast<std::size_t>(n);
                // The body is taken by length, not by searching for CRLF, so it may contain any
                // bytes. For "$3" the body and its CRLF need 5 more bytes.
                if (buf.size() - pos < len + 2) return false;
                if (buf.substr(pos + len, 2) != "\r\n") return invalid("bulk string not terminated by CRLF");
                out.type = Reply::Type::Bulk;
                out.str = std::string(buf.substr(pos, len));
                pos += len + 2;
                return true;
            }
            case '*': {
                std::int64_t n = 0;
                if (!integer(text, n)) return false;
                if (n == -1) {
                    out.type = Reply::Type::Nil;
                    return true;
                }
                if (n < 0 || n > kMaxElements) return invalid("invalid array length: " + std::string(text));
                out.type = Reply::Type::Array;
                out.elements.clear();
                // Reserve only what the bytes at hand could hold, so a huge
                // count on a short stream allocates nothing large.
                out.elements.reserve(std::min<std::size_t>(n, (buf.size() - pos) / 3 + 1));
                for (std::int64_t i = 0; i < n; ++i) {
                    // The reference stays valid during the recursion, which adds only to e's own
                    // elements and not to this vector.
                    Reply& e = out.elements.emplace_back();
                    if (!reply(e, depth + 1)) return false;
                }
                return true;
            }
            default: return invalid("unexpected reply type byte '" + std::string(1, type) + "'");
        }
    }
};

}  // namespace

// Parses into a scratch reply, so out changes only on Ok. An incomplete reply keeps no state: the
// caller passes the same bytes again with more appended, and parsing restarts at the front. For
// ":5" CRLF "+OK" CRLF, consumed is 4 and the second reply is left for the next call.
ParseResult Parse(std::string_view buf, Reply& out) {
    Parser p{buf, 0, {}};
    Reply r;
    if (p.reply(r, 0)) {
        out = std::move(r);
        return {ParseStatus::Ok, p.pos, {}};
    }
    if (!p.error.empty()) return {ParseStatus::Invalid, 0, std::move(p.error)};
    return {ParseStatus::Incomplete, 0, {}};
}

}  // namespace redis::resp
