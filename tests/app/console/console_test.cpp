// The staff console's files as the server answers them: the security headers
// on every answer, the content types, and the page's module graph closed over
// the embedded files (no bare or remote imports, no inline scripts).
#include <gtest/gtest.h>

#include <string>

#include "app/console/assets.h"
#include "app/console/console.h"
#include "app/webshared/assets.h"
#include "support/web_page.h"
#include "platform/http/http.h"
#include "platform/http/middleware.h"

namespace {

struct ConsoleApp {
    http::App app;
    ConsoleApp() {
        console::Register(app);
        // As the composition root mounts it: ahead of the request logger and CORS.
        app.Use(http::NewCORS());
        app.Get("/api/ping", [](http::Ctx& c) -> base::Result<void> {
            c.Send("pong", "text/plain");
            return {};
        });
    }
    http::TestResponse get(const std::string& target, const std::string& method = "GET") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.headers = {{"Origin", "https://example.org"}};
        return app.Test(req);
    }
};

// A file as the console serves it: its own, or one it shares with the players' app.
std::string asset(std::string_view name) { return testsupport::PageFile(console::Assets(), webshared::Assets(), name); }

}  // namespace

TEST(Console, EveryAnswerCarriesTheSecurityHeaders) {
    ConsoleApp a;
    // Besides plain files, the list has a path in another letter case, a missing file and a path
    // with a dot segment. Status is not checked here, because the headers are due on refusals too.
    std::vector<std::string> targets{"/console",
                                     "/console/",
                                     "/console/index.html",
                                     "/Console/app.js",
                                     "/console/vendor/preact.js",
                                     "/console/style.css",
                                     "/console/nothing.js",
                                     "/console/vendor/../app.js"};
    for (const auto& t : targets) {
        for (const char* method : {"GET", "HEAD"}) {
            auto res = a.get(t, method);
            SCOPED_TRACE(std::string(method) + " " + t);
            EXPECT_EQ(res.GetHeader("Content-Security-Policy"), console::kContentSecurityPolicy);
            EXPECT_EQ(res.GetHeader("X-Content-Type-Options"), "nosniff");
            // Registered ahead of the CORS layer, like the API viewer.
            EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "");
        }
    }
    // The API behind it still gets its CORS headers.
    EXPECT_EQ(a.get("/api/ping").GetHeader("Access-Control-Allow-Origin"), "*");
}

TEST(Console, PolicyIsStrict) {
    std::string csp(console::kContentSecurityPolicy);
    for (const char* part : {"default-src 'self'", "script-src 'self'", "style-src 'self'", "object-src 'none'",
                             "base-uri 'none'", "frame-ancestors 'self' https://web.telegram.org"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    // The parts above are matched as substrings, so a directive could still list extra sources
    // after 'self'. These two checks narrow that: no 'unsafe-inline' or 'unsafe-eval', and no
    // wildcard, not even inside a host name.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(csp.find('*'), std::string::npos);
}

TEST(Console, FilesAndContentTypes) {
    ConsoleApp a;
    struct Case {
        std::string target;
        int status;
        std::string type;
    } cases[] = {
        {"/console", 200, "text/html; charset=utf-8"},
        {"/console/", 200, "text/html; charset=utf-8"},
        {"/console/index.html", 200, "text/html; charset=utf-8"},
        {"/console/app.js", 200, "text/javascript; charset=utf-8"},
        {"/console/vendor/hooks.js", 200, "text/javascript; charset=utf-8"},
        {"/console/vendor/telegram-web-app.js", 200, "text/javascript; charset=utf-8"},
        {"/console/style.css", 200, "text/css; charset=utf-8"},
        {"/console/shared/icon.svg", 200, "image/svg+xml"},
        {"/console/shared/api.js", 200, "text/javascript; charset=utf-8"},
        {"/console/shared/missing.js", 404, "text/plain; charset=utf-8"},
        {"/console/missing.js", 404, "text/plain; charset=utf-8"},
        {"/console/vendor/preact.module.js.map", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto res = a.get(c.target);
        SCOPED_TRACE(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.GetHeader("Content-Type"), c.type);
    }
    std::string index = asset("index.html");
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(a.get("/console").body, index);
    EXPECT_EQ(a.get("/console/index.html").body, index);
    EXPECT_EQ(a.get("/console/vendor/preact.js").body, asset("vendor/preact.js"));
}

// Every script of the page is a file of this server, and every import of an
// embedded module names another embedded module by a relative path.
TEST(Console, ModuleGraphIsClosedOverTheEmbeddedFiles) {
    for (const char* want : {"index.html", "app.js", "style.css", "vendor/preact.js", "vendor/hooks.js",
                             "vendor/htm.js", "vendor/telegram-web-app.js", "shared/api.js", "shared/view.js"})
        EXPECT_FALSE(asset(want).empty()) << want;
    EXPECT_GT(testsupport::ExpectClosedModuleGraph(console::Assets(), webshared::Assets(), "/console/", 2), 10);
}
