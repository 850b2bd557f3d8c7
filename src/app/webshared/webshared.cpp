#include "app/webshared/webshared.h"

#include "app/webshared/assets.h"

namespace webshared {

void RegisterPage(http::App& app, const std::string& folder, std::span<const http::EmbeddedFile> own) {
    http::Handler serve = [own](http::Ctx& c) -> base::Result<void> {
        c.Set("Content-Security-Policy", kContentSecurityPolicy);
        c.Set("X-Content-Type-Options", "nosniff");
        c.Set("Referrer-Policy", "no-referrer");
        // The camera only for the page itself (scanning a QR code in a browser).
        c.Set("Permissions-Policy", "camera=(self), microphone=(), geolocation=()");
        // The files change with the binary: revalidate rather than keep an old page.
        c.Set("Cache-Control", "no-cache");
        std::string_view name = c.Params("*");
        if (name.empty()) name = "index.html";
        if (name.starts_with("vendor/") || name.starts_with("shared/"))
            http::SendFile(c, Assets(), name);
        else
            http::SendFile(c, own, name);
        return {};
    };
    app.Get(folder + "/*", http::NonBlocking(std::move(serve)));  // in-memory files only
}

}  // namespace webshared
