// The API description: the document's fixed values, the viewer's files and
// the document kept in step with the routes the server really registers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "platform/http/http.h"
#include "support/app.h"
#include "support/db.h"

namespace {

// The whole application as main builds it (the composition root), on no connections: enough to
// serve the description and to list the routes (no handler is called).
struct FullApp {
    std::unique_ptr<http::App> owned = testsupport::MountedApp(nullptr, nullptr);
    http::App& app = *owned;
    http::TestResponse get(const std::string& target, const std::string& method = "GET",
                           std::vector<http::Header> headers = {}) {
        http::TestRequest req;
        req.method = method;
        req.target = target;
        req.headers = std::move(headers);
        return app.Test(req);
    }
};

boost::json::object document(FullApp& a) {
    auto res = a.get("/swagger/doc.json");
    EXPECT_EQ(res.status, 200);
    return boost::json::parse(res.body).as_object();
}

// "/api/quizzes/:id/" -> "/api/quizzes/{id}"
std::string docPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::regex_replace(path, std::regex(":([a-z_]+)"), "{$1}");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Docs, DocumentCarriesTheInfoValues) {
    FullApp a;
    auto res = a.get("/swagger/doc.json");
    EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
    auto doc = boost::json::parse(res.body).as_object();
    EXPECT_EQ(doc.at("swagger"), "2.0");
    EXPECT_EQ(doc.at("info").at("title"), "Telegram Quiz Mini App API");
    EXPECT_EQ(doc.at("info").at("version"), "1.0");
    EXPECT_EQ(doc.at("info").at("description"),
              "API для Telegram Mini App с викторинами, QR-сканированием и внутренней валютой");
    EXPECT_TRUE(doc.at("info").at("contact").as_object().empty());
    EXPECT_EQ(doc.at("basePath"), "/");
    EXPECT_TRUE(doc.at("schemes").as_array().empty());
    EXPECT_NE(std::string(doc.at("host").as_string()).find(":8080"), std::string::npos);
    auto& sec = doc.at("securityDefinitions").as_object();
    EXPECT_EQ(sec.at("ApiKeyAuth").at("type"), "apiKey");
    EXPECT_EQ(sec.at("ApiKeyAuth").at("name"), "Authorization");
    EXPECT_EQ(sec.at("ApiKeyAuth").at("in"), "header");
    EXPECT_EQ(sec.at("BasicAuth").at("type"), "basic");
    // The server reads Authorization only in the form "tma <init data>"; the viewer's user is told so.
    EXPECT_NE(std::string(sec.at("ApiKeyAuth").at("description").as_string()).find("\"tma <init data>\""),
              std::string::npos);
    // The header the server really reads, so that the viewer's Try-it-out works.
    EXPECT_EQ(sec.at("TelegramInitData").at("name"), "X-Telegram-WebApp-Init-Data");
}

TEST(Docs, PathsOperationsTagsAndModels) {
    FullApp a;
    auto doc = document(a);
    auto& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.size(), 28u);
    std::vector<std::string> names;
    std::map<std::string, int> tags;
    int operations = 0;
    for (auto& [path, item] : paths) {
        names.emplace_back(path);
        EXPECT_EQ(std::string(path).find(':'), std::string::npos) << path;
        EXPECT_TRUE(path.size() == 1 || path.back() != '/') << path;
        for (auto& [method, op] : item.as_object()) {
            ++operations;
            auto& o = op.as_object();
            std::string where = std::string(method) + " " + std::string(path);
            EXPECT_FALSE(o.at("summary").as_string().empty()) << where;
            EXPECT_FALSE(o.at("description").as_string().empty()) << where;
            EXPECT_EQ(o.at("consumes").as_array().at(0), "application/json") << where;
            // The QR code image is the one answer that is not JSON on success.
            bool isImage = path == "/api/admin/qrcodes/{token}/image";
            EXPECT_EQ(o.at("produces").as_array().at(0), isImage ? "image/svg+xml" : "application/json") << where;
            ASSERT_EQ(o.at("tags").as_array().size(), 1u) << where;
            tags[std::string(o.at("tags").as_array()[0].as_string())]++;
            bool isValidate = path == "/api/auth/validate";
            bool hasApiKey = false;
            if (auto* s = o.if_contains("security")) {
                for (auto& req : s->as_array())
                    if (req.as_object().contains("ApiKeyAuth")) hasApiKey = true;
                // The init-data header first, so that clients and the viewer prefer it.
                ASSERT_FALSE(s->as_array().empty()) << where;
                EXPECT_TRUE(s->as_array()[0].as_object().contains("TelegramInitData")) << where;
            }
            EXPECT_EQ(hasApiKey, !isValidate) << where;
            if (auto* params = o.if_contains("parameters")) {
                for (auto& p : params->as_array()) {
                    auto& po = p.as_object();
                    // Query parameters are optional; every other one is required.
                    EXPECT_EQ(po.at("required").as_bool(), po.at("in") != "query") << where;
                    if (po.at("in") == "path") {
                        EXPECT_EQ(po.at("type"), po.at("name") == "token" ? "string" : "integer") << where;
                    }
                    if (po.at("in") == "body") {
                        EXPECT_TRUE(po.at("schema").as_object().contains("$ref")) << where;
                    }
                }
            }
            EXPECT_FALSE(o.at("responses").as_object().empty()) << where;
        }
    }
    EXPECT_EQ(operations, 34);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::map<std::string, int> want{{"admin", 13}, {"auth", 2}, {"qr", 2}, {"questions", 1},
                                    {"quizzes", 7}, {"rewards", 5}, {"user", 4}};
    EXPECT_EQ(tags, want);

    std::set<std::string> models;
    for (auto& [name, def] : doc.at("definitions").as_object())
        if (name.starts_with("models.")) models.insert(std::string(name));
    std::set<std::string> wantModels;
    for (auto n : {"Admin", "CanRepeatResponse", "CreateOperatorRequest", "DeliveryType", "GenerateQRCodesRequest",
                   "GenerateQRCodesResponse", "GrantStarsRequest", "Option", "Purchase", "PurchaseDetails", "PurchaseStatus",
                   "QRValidateRequest", "Question", "QuestionType", "Quiz", "Reward", "RoleResponse", "SubmissionRequest",
                   "Transaction", "TransactionType", "User", "UserAnswer"})
        wantModels.insert(std::string("models.") + n);
    EXPECT_EQ(models, wantModels);
    auto& tt = doc.at("definitions").at("models.TransactionType").as_object();
    EXPECT_EQ(tt.at("enum"), boost::json::parse(R"(["earned","spent"])"));
    EXPECT_EQ(tt.at("x-enum-varnames"), boost::json::parse(R"(["TransactionEarned","TransactionSpent"])"));
}

// Every route registered by the set-up is documented, and nothing else is.
TEST(Docs, DocumentMatchesRegisteredRoutes) {
    FullApp a;
    auto doc = document(a);
    std::set<std::string> registered, documented;
    for (const auto& r : a.app.Routes()) {
        if (r.method == "HEAD" || r.path.starts_with("/swagger")) continue;
        registered.insert(lower(r.method) + " " + docPath(r.path));
    }
    for (auto& [path, item] : doc.at("paths").as_object())
        for (auto& [method, op] : item.as_object()) documented.insert(std::string(method) + " " + std::string(path));
    EXPECT_EQ(registered, documented);
}

// Every message a handler or a middleware can answer appears in the documented
// responses of some operation: the literals handed to the envelope helpers.
TEST(Docs, EveryAnsweredMessageIsDocumented) {
    FullApp a;
    std::string doc = a.get("/swagger/doc.json").body;
    auto src = std::filesystem::path(testsupport::SourceDir()) / "src" / "app";
    // Literal messages handed to the envelope helpers; a literal followed by
    // "+" is the fixed start of a message that ends in a cause.
    std::regex call(
        R"re((Failure|Success|Respond|Refuse)\(c,\s*\d+,\s*(?:(?:true|false),\s*)?"((?:[^"\\]|\\.)*)"(\s*\+)?)re");
    int checked = 0;
    for (auto dir : {"handlers", "middleware"}) {
        for (auto& f : std::filesystem::directory_iterator(src / dir)) {
            if (f.path().extension() != ".cpp") continue;
            std::string text = readFile(f.path());
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
                std::string msg = (*it)[2];
                bool prefix = (*it)[3].matched;
                ++checked;
                std::string needle = "\\\"" + msg + (prefix ? "" : "\\\"");
                EXPECT_NE(doc.find(needle), std::string::npos)
                    << "message \"" << msg << "\" of " << f.path().filename() << " is not documented";
            }
        }
    }
    EXPECT_GT(checked, 40);
}

TEST(Docs, ViewerFiles) {
    FullApp a;
    auto root = a.get("/swagger/");
    EXPECT_EQ(root.status, 301);
    EXPECT_EQ(root.GetHeader("Location"), "/swagger/index.html");

    auto index = a.get("/swagger/index.html");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.GetHeader("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(index.body.find("url: \"doc.json\""), std::string::npos);
    EXPECT_NE(index.body.find("deepLinking: true"), std::string::npos);
    EXPECT_NE(index.body.find("docExpansion: \"list\""), std::string::npos);
    EXPECT_NE(index.body.find("id=\"swagger-ui\""), std::string::npos);

    for (auto [name, type] : {std::pair{"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
                              std::pair{"swagger-ui.css", "text/css; charset=utf-8"},
                              std::pair{"favicon-32x32.png", "image/png"}}) {
        auto res = a.get(std::string("/swagger/") + name);
        EXPECT_EQ(res.status, 200) << name;
        EXPECT_EQ(res.GetHeader("Content-Type"), type) << name;
        EXPECT_GT(res.body.size(), 100u) << name;
    }
    auto head = a.get("/swagger/doc.json", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

// The description comes before the request logger and the CORS layer, and
// only answers GET and HEAD.
TEST(Docs, RouteStandsBeforeTheFrame) {
    FullApp a;
    auto res = a.get("/swagger/doc.json", "GET", {{"Origin", "https://example.org"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "");
    auto post = a.get("/swagger/doc.json", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "Method Not Allowed");
}

// Requests for the description never reach the request logger; API requests do.
TEST(Docs, RequestsAreNotLogged) {
    FullApp a;
    std::fflush(stdout);
    char name[] = "/tmp/docs_log_XXXXXX";
    int fd = ::mkstemp(name);
    int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    a.get("/swagger/doc.json");
    a.get("/swagger/index.html");
    a.get("/api/nothing");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string log = readFile(name);
    ::unlink(name);
    EXPECT_EQ(log.find("/swagger"), std::string::npos) << log;
    EXPECT_NE(log.find("| GET | /api/nothing |"), std::string::npos) << log;
}
