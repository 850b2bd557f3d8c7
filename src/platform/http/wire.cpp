/*
 * Turns an Outgoing into the bytes sent to the client, either whole through Serialize or piece by
 * piece through AppendChunk, which adds to a buffer the caller owns.
 */
#include "platform/http/wire.h"

#include <boost/beast/http/status.hpp>

#include <cstdio>

namespace http {

std::string Serialize(const Outgoing& out, bool keep, bool http10) {
    namespace bhttp = boost::beast::http;
    std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(out.status)));
    // An estimate that spares regrowth: 64 covers the fixed text, and the 4 per header below are
    // its ": " and line end.
    std::size_t size = 64 + reason.size() + out.body.size();
    for (const auto& h : out.headers) size += h.name.size() + h.value.size() + 4;
    std::string w;
    w.reserve(size);
    // Keeps the code to exactly three digits; 404 splits into 4, 0 and 4.
    unsigned code = static_cast<unsigned>(out.status) % 1000;
    const char status[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                            static_cast<char>('0' + code % 10)};
    w.append("HTTP/1.1 ").append(status, 3).push_back(' ');
    w.append(reason).append("\r\n");
    for (const auto& h : out.headers) w.append(h.name).append(": ").append(h.value).append("\r\n");
    if (!keep) w.append("Connection: close\r\n");
    else if (http10) w.append("Connection: keep-alive\r\n");
    w.append("\r\n");
    w.append(out.body);
    return w;
}

void AppendChunk(std::string& wire, std::string_view piece, bool last) {
    // A zero-size chunk would end the body early, so an empty piece writes nothing.
    if (!piece.empty()) {
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        // The 7 are the line end after the piece and the five bytes of the final chunk.
        wire.reserve(wire.size() + static_cast<std::size_t>(n) + piece.size() + 7);
        wire.append(size, static_cast<std::size_t>(n)).append(piece).append("\r\n");
    }
    if (last) wire.append("0\r\n\r\n");
}

}  // namespace http
