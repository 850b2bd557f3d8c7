// The players' app's files as the server answers them: the security headers
// on every answer, the content types, the files it shares with the staff
// console (the same bytes under /app/), and the page's module graph closed
// over the embedded files (no bare or remote imports, no inline scripts).
#include <gtest/gtest.h>

#include <string>

#include "app/miniapp/assets.h"
#include "app/miniapp/miniapp.h"
#include "app/webshared/assets.h"
#include "platform/http/http.h"
#include "platform/http/middleware.h"
#include "support/web_page.h"

namespace {

struct PlayersApp {
    http::App app;
    PlayersApp() {
        miniapp::Register(app);
        // As the composition root mounts it: ahead of the request logger and CORS.
        app.Use(http::NewCORS());
    }
    http::TestResponse get(const std::string& target, const std::string& method = "GET") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.headers = {{"Origin", "https://example.org"}};
        return app.Test(req);
    }
};

std::string asset(std::string_view name) { return testsupport::PageFile(miniapp::Assets(), webshared::Assets(), name); }

}  // namespace

TEST(PlayersApp, EveryAnswerCarriesTheSecurityHeaders) {
    PlayersApp a;
    for (const char* t : {"/app", "/app/", "/app/index.html", "/app/app.js", "/app/vendor/telegram-web-app.js",
                          "/app/shared/api.js", "/app/nothing.js", "/app/shared/../app.js"}) {
        for (const char* method : {"GET", "HEAD"}) {
            auto res = a.get(t, method);
            SCOPED_TRACE(std::string(method) + " " + t);
            EXPECT_EQ(res.GetHeader("Content-Security-Policy"), miniapp::kContentSecurityPolicy);
            EXPECT_EQ(res.GetHeader("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(res.GetHeader("Referrer-Policy"), "no-referrer");
            EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "");
        }
    }
    std::string csp(miniapp::kContentSecurityPolicy);
    for (const char* part : {"default-src 'self'", "script-src 'self'", "connect-src 'self'", "object-src 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(csp.find('*'), std::string::npos);
}

TEST(PlayersApp, FilesAndContentTypes) {
    PlayersApp a;
    struct Case {
        std::string target;
        int status;
        std::string type;
    } cases[] = {
        {"/app", 200, "text/html; charset=utf-8"},
        {"/app/", 200, "text/html; charset=utf-8"},
        {"/app/index.html", 200, "text/html; charset=utf-8"},
        {"/app/app.js", 200, "text/javascript; charset=utf-8"},
        {"/app/texts.js", 200, "text/javascript; charset=utf-8"},
        {"/app/style.css", 200, "text/css; charset=utf-8"},
        {"/app/shared/icon.svg", 200, "image/svg+xml"},
        {"/app/vendor/preact.js", 200, "text/javascript; charset=utf-8"},
        {"/app/console.js", 404, "text/plain; charset=utf-8"},
        {"/app/vendor/preact.module.js.map", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto res = a.get(c.target);
        SCOPED_TRACE(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.GetHeader("Content-Type"), c.type);
    }
    std::string index = asset("index.html");
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(a.get("/app").body, index);
    EXPECT_EQ(a.get("/app/index.html").body, index);
    // The shared files are the console's, byte for byte.
    EXPECT_EQ(a.get("/app/shared/api.js").body, asset("shared/api.js"));
    EXPECT_NE(a.get("/app/shared/api.js").body.find("Authorization"), std::string::npos);
}

TEST(PlayersApp, ModuleGraphIsClosedOverTheEmbeddedFiles) {
    for (const char* want : {"index.html", "app.js", "style.css", "texts.js", "play.js", "shared/telegram.js"})
        EXPECT_FALSE(asset(want).empty()) << want;
    EXPECT_GT(testsupport::ExpectClosedModuleGraph(miniapp::Assets(), webshared::Assets(), "/app/", 2), 20);
}
