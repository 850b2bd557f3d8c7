// Files built into the program (a web page and its scripts) and their
// serving: looked up by name, answered with a content type from the name's
// extension, 404 when there is no such file.
#pragma once

#include <span>
#include <string_view>

#include "platform/http/http.h"

namespace http {

struct EmbeddedFile {
    std::string_view name;  // the path below the folder the files are served under
    std::string_view data;
};

// The file of that name, or nullptr.
const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view name);

// The content type served for a file name: text types in UTF-8, images,
// and application/octet-stream for anything else.
std::string_view ContentTypeOf(std::string_view name);

// Answers 200 with the file of that name, or 404 "Not Found" as plain text.
void SendFile(Ctx& c, std::span<const EmbeddedFile> files, std::string_view name);

}  // namespace http
