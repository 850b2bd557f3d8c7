// The staff console's files as the server answers them: the security headers
// on every answer, the content types, and the page's module graph closed over
// the embedded files (no bare or remote imports, no inline scripts).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/console/assets.h"
#include "app/console/console.h"
#include "platform/http/http.h"
#include "platform/http/middleware.h"

namespace {

// Test application with the console registered ahead of the CORS layer and one API route behind
// it, so one instance shows both sides of that order.
struct ConsoleApp {
    http::App app;
    ConsoleApp() {
        console::Register(app);
        // As the composition root mounts it: ahead of the request logger and CORS.
        app.Use(http::NewCORS());
        // The control case: this route sits behind the CORS layer, so its header proves the layer
        // works and the header's absence on console answers is down to order.
        app.Get("/api/ping", [](http::Ctx& c) -> core::Result<void> {
            c.Send("pong", "text/plain");
            return {};
        });
    }
    http::TestResponse get(const std::string& target, const std::string& method = "GET") {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        // Sent with every request, so a missing CORS header cannot be put down to a request that
        // names no origin.
        req.headers = {{"Origin", "https://example.org"}};
        return app.Test(req);
    }
};

// Looks up an embedded file by its exact name, relative to /console/ and without a leading slash.
// An unknown name gives an empty string, which looks the same as an empty file.
std::string asset(std::string_view name) {
    for (const auto& a : console::Assets())
        if (a.name == name) return std::string(a.data);
    return {};
}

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
        {"/console/icon.svg", 200, "image/svg+xml"},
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
    // Stops the test here, since a missing page would otherwise be compared as an empty string.
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(a.get("/console").body, index);
    EXPECT_EQ(a.get("/console/index.html").body, index);
    EXPECT_EQ(a.get("/console/vendor/preact.js").body, asset("vendor/preact.js"));
}

// Every script of the page is a file of this server, and every import of an
// embedded module names another embedded module by a relative path, so the
// page loads with no import map, no CDN and nothing inline.
TEST(Console, ModuleGraphIsClosedOverTheEmbeddedFiles) {
    std::set<std::string> names;
    for (const auto& a : console::Assets()) names.insert(std::string(a.name));
    for (const char* want : {"index.html", "app.js", "style.css", "vendor/preact.js", "vendor/hooks.js",
                             "vendor/htm.js", "vendor/telegram-web-app.js"})
        EXPECT_TRUE(names.count(want)) << want;

    std::string index = asset("index.html");
    // Group 1 takes the attributes, group 2 the body. [\s\S] also crosses line breaks, and the
    // lazy *? ends at the first closing tag, so two scripts are not read as one.
    std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)");
    // The capture leaves out the /console/ prefix to match the asset names: src="/console/app.js"
    // gives app.js.
    std::regex src(R"re(src="/console/([^"]+)")re");
    int scripts = 0;
    for (std::sregex_iterator it(index.begin(), index.end(), script), end; it != end; ++it) {
        ++scripts;
        std::string attrs = (*it)[1];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(attrs, m, src)) << "script without a /console/ source: " << attrs;
        EXPECT_TRUE(names.count(m[1])) << m[1];
        EXPECT_TRUE(std::string((*it)[2]).find_first_not_of(" \t\r\n") == std::string::npos) << "inline script";
    }
    // An exact count, so the loop cannot pass by matching nothing; adding a script to the page
    // means changing it.
    EXPECT_EQ(scripts, 2);
    // Under style-src 'self' the browser refuses style attributes and style elements, so the page
    // must have neither.
    EXPECT_EQ(index.find("style="), std::string::npos);
    EXPECT_EQ(index.find("<style"), std::string::npos);
    EXPECT_EQ(index.find("http://"), std::string::npos);
    EXPECT_EQ(index.find("https://"), std::string::npos);

    // import … from "x", import "x", export … from "x" (minified or not).
    std::regex spec(R"re((?:\bfrom|\bimport)\s*["']([^"']+)["'])re");
    int imports = 0;
    for (const auto& name : names) {
        if (!name.ends_with(".js") || name == "vendor/telegram-web-app.js") continue;
        std::string text = asset(name);
        // The importing module's folder with its slash: "vendor/" for vendor/hooks.js, empty for
        // app.js.
        std::string dir = name.find('/') == std::string::npos ? "" : name.substr(0, name.rfind('/') + 1);
        for (std::sregex_iterator it(text.begin(), text.end(), spec), end; it != end; ++it) {
            std::string target = (*it)[1];
            ++imports;
            SCOPED_TRACE(name + " imports " + target);
            // A bare name such as "preact" fails here, before the prefix is cut off below.
            ASSERT_TRUE(target.starts_with("./") || target.starts_with("../"));
            // From vendor/hooks.js, "./preact.js" becomes vendor/preact.js.
            std::string resolved = dir + target.substr(2);
            // One step up from a folder directly under the root lands at the root, so "../app.js"
            // in a vendor module becomes app.js. Deeper folders would need real path resolution.
            if (target.starts_with("../")) resolved = target.substr(3);
            EXPECT_TRUE(names.count(resolved)) << resolved;
        }
        EXPECT_EQ(text.find("sourceMappingURL"), std::string::npos) << name;
    }
    // Keeps the loop from passing because the pattern found few or no imports.
    EXPECT_GT(imports, 10);
}
