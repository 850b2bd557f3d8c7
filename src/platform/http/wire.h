// The wire form of answers.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/frame.h"

namespace http {

// Status line, the headers in order, the connection header when the
// connection closes (or stays open for HTTP/1.0), a blank line, the body.
std::string Serialize(const Outgoing& out, bool keep, bool http10);

// Appends one chunk of the chunked transfer coding (none for an empty
// piece) and, after the last, the final empty chunk.
void AppendChunk(std::string& wire, std::string_view piece, bool last);

}  // namespace http
