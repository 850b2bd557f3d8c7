/*
 * Finds built-in files by exact name in a linear scan and answers with their bytes and a content
 * type taken from the name's extension, or with a plain-text 404.
 */
#include "platform/http/files.h"

#include <string>

namespace http {

const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view name) {
    for (const auto& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

std::string_view ContentTypeOf(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    // Compares the end of the name with case: "app.js" gives text/javascript, while "APP.JS" falls
    // through to application/octet-stream.
    for (const auto& [ext, type] : kTypes)
        if (name.ends_with(ext)) return type;
    return "application/octet-stream";
}

void SendFile(Ctx& c, std::span<const EmbeddedFile> files, std::string_view name) {
    const EmbeddedFile* file = FindFile(files, name);
    if (file == nullptr) {
        c.Status(404);
        c.Send("Not Found", "text/plain; charset=utf-8");
        return;
    }
    c.Status(200);
    c.Send(std::string(file->data), ContentTypeOf(name));
}

}  // namespace http
