#include "app/console/console.h"

#include "app/console/assets.h"

namespace console {

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self' https://web.telegram.org https://webk.telegram.org https://webz.telegram.org";

namespace {

const Asset* findAsset(std::string_view name) {
    for (const auto& a : Assets())
        if (a.name == name) return &a;
    return nullptr;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view ContentType(std::string_view name) {
    if (endsWith(name, ".html")) return "text/html; charset=utf-8";
    if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
    if (endsWith(name, ".css")) return "text/css; charset=utf-8";
    if (endsWith(name, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

void Register(http::App& app) {
    http::Handler serve = [](http::Ctx& c) -> core::Result<void> {
        c.Set("Content-Security-Policy", kContentSecurityPolicy);
        c.Set("X-Content-Type-Options", "nosniff");
        c.Set("Referrer-Policy", "no-referrer");
        // The files change with the binary: revalidate rather than keep an old page.
        c.Set("Cache-Control", "no-cache");
        std::string_view name = c.Params("*");
        if (name.empty()) name = "index.html";
        const Asset* file = findAsset(name);
        if (file == nullptr) {
            c.Status(404);
            c.Send("Not Found", "text/plain; charset=utf-8");
            return {};
        }
        c.Status(200);
        c.Send(std::string(file->data), ContentType(name));
        return {};
    };
    app.Get("/console/*", http::NonBlocking(std::move(serve)));  // in-memory files only
}

}  // namespace console
