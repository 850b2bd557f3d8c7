/*
 * Answers requests below /console/ from memory. The handler puts its headers on the context first,
 * then passes the wildcard part of the path to SendFile, which picks the file from Assets().
 */
#include "app/console/console.h"

#include "app/console/assets.h"

namespace console {

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self' https://web.telegram.org https://webk.telegram.org https://webz.telegram.org";

void Register(http::App& app) {
    http::Handler serve = [](http::Ctx& c) -> core::Result<void> {
        c.Set("Content-Security-Policy", kContentSecurityPolicy);
        c.Set("X-Content-Type-Options", "nosniff");
        c.Set("Referrer-Policy", "no-referrer");
        // The files change with the binary: revalidate rather than keep an old page.
        c.Set("Cache-Control", "no-cache");
        std::string_view name = c.Params("*");
        // The bare /console/ path has an empty wildcard part and gets the application's start
        // page.
        if (name.empty()) name = "index.html";
        http::SendFile(c, Assets(), name);
        return {};
    };
    app.Get("/console/*", http::NonBlocking(std::move(serve)));  // in-memory files only
}

}  // namespace console
