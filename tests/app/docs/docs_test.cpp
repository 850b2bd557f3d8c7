// The API description: the document's fixed values, the viewer's files and
// the document kept in step with the routes the server really registers.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "app/middleware/auth.h"
#include "app/models/models.h"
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

const boost::json::object& definition(const boost::json::object& doc, std::string_view ref) {
    constexpr std::string_view prefix = "#/definitions/";
    EXPECT_TRUE(ref.starts_with(prefix)) << ref;
    return doc.at("definitions").at(ref.substr(prefix.size())).as_object();
}

std::set<std::string> stringSet(const boost::json::value* v) {
    std::set<std::string> out;
    if (v)
        for (auto& s : v->as_array()) out.emplace(s.as_string());
    return out;
}

// Every object schema under `s` (properties, items, allOf parts) lists the
// members it always has in a non-empty `required` that names only its own
// members; every member that may be null says so (x-nullable) and says when.
void checkObjects(const boost::json::value& s, const std::string& where) {
    if (!s.is_object()) return;
    auto& o = s.as_object();
    if (auto* props = o.if_contains("properties")) {
        auto* req = o.if_contains("required");
        EXPECT_TRUE(req && !req->as_array().empty()) << where << " has no required list";
        for (auto& name : stringSet(req)) EXPECT_TRUE(props->as_object().contains(name)) << where << ": " << name;
        for (auto& [name, p] : props->as_object()) {
            std::string at = where + "." + std::string(name);
            if (auto* n = p.as_object().if_contains("x-nullable")) {
                EXPECT_TRUE(n->as_bool()) << at;
                auto* d = p.as_object().if_contains("description");
                EXPECT_TRUE(d && std::string(d->as_string()).find("null") != std::string::npos)
                    << at << " may be null but its description does not say when";
            }
            checkObjects(p, at);
        }
    }
    if (auto* items = o.if_contains("items")) checkObjects(*items, where + "[]");
    if (auto* all = o.if_contains("allOf"))
        for (std::size_t i = 0; i < all->as_array().size(); ++i)
            checkObjects(all->as_array()[i], where + ".allOf[" + std::to_string(i) + "]");
}

template <class C, class M>
M memberOf(fields::Field<C, M>);

// The definition describes the record's JSON form as the server writes it:
// the same members, required unless the record may leave them out, and
// x-nullable exactly where the record may write null (an absent list that is
// not left out, any JSON value).
// `alwaysSet`: list members that the handlers writing the record always fill;
// `leftOutByHandler`: members that a handler may take out of the record's JSON.
template <class T>
void expectDescribes(const boost::json::object& doc, const std::string& name, std::set<std::string> alwaysSet = {},
                     std::set<std::string> leftOutByHandler = {}) {
    SCOPED_TRACE(name);
    auto& def = doc.at("definitions").at(name).as_object();
    auto& props = def.at("properties").as_object();
    auto required = stringSet(def.if_contains("required"));
    std::set<std::string> members, documented;
    for (auto& [k, v] : props) documented.emplace(k);
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                using M = decltype(memberOf(field));
                std::string key(field.key);
                members.insert(key);
                bool leftOut = fields::is_optional_scalar<M>::value || (field.flags & fields::kOmitEmpty) != 0 ||
                               leftOutByHandler.contains(key);
                bool canBeNull = std::is_same_v<M, json::Raw> ||
                                 (fields::is_optional<M>::value && !fields::is_optional_scalar<M>::value && !leftOut &&
                                  !alwaysSet.contains(key));
                EXPECT_EQ(required.contains(key), !leftOut) << key;
                auto* p = props.if_contains(key);
                if (!p) return;
                auto* n = p->as_object().if_contains("x-nullable");
                EXPECT_EQ(n != nullptr && n->as_bool(), canBeNull) << key;
            };
            (one(f), ...);
        },
        T::kFields);
    EXPECT_EQ(members, documented);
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
    // The server reads Authorization only as tma, a blank and the init data; the viewer's user is told so.
    EXPECT_NE(std::string(sec.at("ApiKeyAuth").at("description").as_string()).find("tma, one space, then the init data"),
              std::string::npos);
    // No operation uses BasicAuth, and its definition says so.
    EXPECT_NE(std::string(sec.at("BasicAuth").at("description").as_string()).find("no operation uses it"),
              std::string::npos);
    // The viewer renders descriptions as Markdown with HTML: no text in them may read as a tag.
    std::function<void(const boost::json::value&, const std::string&)> noTags = [&](const boost::json::value& v,
                                                                                    const std::string& at) {
        if (v.is_object()) {
            for (auto& [k, m] : v.as_object()) {
                if ((k == "description" || k == "summary") && m.is_string()) {
                    std::string text(m.as_string());
                    for (std::size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i + 1))
                        EXPECT_FALSE(i + 1 < text.size() && (std::isalpha(static_cast<unsigned char>(text[i + 1])) ||
                                                             text[i + 1] == '/' || text[i + 1] == '!'))
                            << at << "." << k << ": " << text;
                }
                noTags(m, at + "." + std::string(k));
            }
        } else if (v.is_array()) {
            for (const auto& e : v.as_array()) noTags(e, at + "[]");
        }
    };
    noTags(doc, "doc");
    // The header the server really reads, so that the viewer's Try-it-out works.
    EXPECT_EQ(sec.at("TelegramInitData").at("name"), "X-Telegram-WebApp-Init-Data");
}

TEST(Docs, PathsOperationsTagsAndModels) {
    FullApp a;
    auto doc = document(a);
    auto& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.size(), 31u);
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
                    // Query and header parameters are optional; every other one is required.
                    EXPECT_EQ(po.at("required").as_bool(), po.at("in") != "query" && po.at("in") != "header") << where;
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
    EXPECT_EQ(operations, 38);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::map<std::string, int> want{{"admin", 14},  {"auth", 2},    {"qr", 3},  {"questions", 1},
                                    {"quizzes", 7}, {"rewards", 5}, {"user", 6}};
    EXPECT_EQ(tags, want);

    std::set<std::string> models;
    for (auto& [name, def] : doc.at("definitions").as_object())
        if (name.starts_with("models.")) models.insert(std::string(name));
    std::set<std::string> wantModels;
    for (auto n : {"Admin",
                   "CanRepeatResponse",
                   "CreateOperatorRequest",
                   "DeliveryType",
                   "GenerateQRCodesRequest",
                   "GenerateQRCodesResponse",
                   "GrantStarsRequest",
                   "LedgerEntry",
                   "Option",
                   "Purchase",
                   "PurchaseDetails",
                   "PurchaseStatus",
                   "QRBatch",
                   "QRValidateRequest",
                   "Question",
                   "QuestionType",
                   "Quiz",
                   "Reward",
                   "RoleResponse",
                   "SubmissionRequest",
                   "Transaction",
                   "TransactionType",
                   "User",
                   "UserAnswer"})
        wantModels.insert(std::string("models.") + n);
    EXPECT_EQ(models, wantModels);
    auto& tt = doc.at("definitions").at("models.TransactionType").as_object();
    EXPECT_EQ(tt.at("enum"), boost::json::parse(R"(["earned","spent"])"));
    EXPECT_EQ(tt.at("x-enum-varnames"), boost::json::parse(R"(["TransactionEarned","TransactionSpent"])"));
}

// The conventions every operation follows, so that a generated client is
// fully typed: a stable lower-camel-case operationId; a success answer that
// is the envelope composed with a typed data (or the envelope without data);
// refusals that are the envelope with success false and no data, with an
// example of their own.
TEST(Docs, OperationConventions) {
    FullApp a;
    auto doc = document(a);
    const std::regex lowerCamel("^[a-z]+([A-Z][a-z0-9]*)*$");
    std::set<std::string> ids;
    for (auto& [path, item] : doc.at("paths").as_object()) {
        for (auto& [method, op] : item.as_object()) {
            auto& o = op.as_object();
            std::string where = std::string(method) + " " + std::string(path);
            auto* id = o.if_contains("operationId");
            ASSERT_TRUE(id) << where << " has no operationId";
            std::string name(id->as_string());
            EXPECT_TRUE(std::regex_match(name, lowerCamel)) << where << ": " << name;
            EXPECT_TRUE(ids.insert(name).second) << where << ": " << name << " is used twice";
            for (auto& [status, resp] : o.at("responses").as_object()) {
                std::string at = where + " " + std::string(status);
                auto& r = resp.as_object();
                ASSERT_TRUE(r.contains("schema")) << at;
                int code = std::stoi(std::string(status));
                // An answer that is not JSON on success (an image) is a file.
                bool json = o.at("produces").as_array().at(0) == "application/json";
                if (code >= 200 && code < 300 && !json) {
                    EXPECT_EQ(r.at("schema").at("type"), "file") << at;
                    continue;
                }
                ASSERT_TRUE(r.at("schema").as_object().contains("$ref")) << at;
                std::string ref(r.at("schema").at("$ref").as_string());
                auto& def = definition(doc, ref);
                if (code >= 200 && code < 300) {
                    EXPECT_TRUE(ref.starts_with("#/definitions/envelope.")) << at << ": " << ref;
                    if (ref == "#/definitions/envelope.Message") continue;
                    auto* all = def.if_contains("allOf");
                    ASSERT_TRUE(all && all->as_array().size() == 2) << at << ": " << ref << " is not composed";
                    EXPECT_EQ(all->as_array()[0].at("$ref"), "#/definitions/handlers.Response") << at;
                    auto& typed = all->as_array()[1].as_object();
                    EXPECT_EQ(stringSet(typed.if_contains("required")), (std::set<std::string>{"success", "data"}))
                        << at;
                    EXPECT_EQ(typed.at("properties").at("success").at("enum"), boost::json::parse("[true]")) << at;
                    auto& data = typed.at("properties").at("data").as_object();
                    EXPECT_TRUE(data.contains("$ref") || data.contains("type")) << at << ": data is untyped";
                } else {
                    EXPECT_TRUE(ref == "#/definitions/envelope.Error" ||
                                ref == "#/definitions/middleware.ErrorResponse")
                        << at << ": " << ref;
                    EXPECT_EQ(def.at("properties").at("success").at("enum"), boost::json::parse("[false]")) << at;
                    EXPECT_FALSE(def.at("properties").as_object().contains("data")) << at;
                    EXPECT_EQ(def.at("additionalProperties"), false) << at;
                    auto* ex = r.if_contains("examples");
                    ASSERT_TRUE(ex && ex->as_object().contains("application/json")) << at << " has no example";
                    auto& example = ex->at("application/json").as_object();
                    EXPECT_EQ(example.at("success"), false) << at;
                    std::string message(example.at("message").as_string());
                    EXPECT_NE(std::string(r.at("description").as_string()).find("\"" + message + "\""),
                              std::string::npos)
                        << at << ": the example's message " << message << " is not among the documented ones";
                }
            }
        }
    }
    for (auto& [name, def] : doc.at("definitions").as_object()) checkObjects(def, std::string(name));
}

// The definitions of what the server writes match the records' JSON forms.
TEST(Docs, DefinitionsMatchTheRecords) {
    FullApp a;
    auto doc = document(a);
    expectDescribes<models::User>(doc, "models.User");
    expectDescribes<models::Quiz>(doc, "models.Quiz");
    expectDescribes<models::Question>(doc, "models.Question");
    // Players do not receive is_correct when correct answers are hidden.
    expectDescribes<models::Option>(doc, "models.Option", {}, {"is_correct"});
    expectDescribes<models::UserAnswer>(doc, "models.UserAnswer");
    expectDescribes<models::Reward>(doc, "models.Reward");
    expectDescribes<models::Purchase>(doc, "models.Purchase");
    expectDescribes<models::Transaction>(doc, "models.Transaction");
    expectDescribes<models::CanRepeatResponse>(doc, "models.CanRepeatResponse");
    expectDescribes<models::GenerateQRCodesResponse>(doc, "models.GenerateQRCodesResponse", {"tokens"});
    expectDescribes<models::Admin>(doc, "models.Admin");
    expectDescribes<models::PurchaseDetails>(doc, "models.PurchaseDetails");
    expectDescribes<models::RoleResponse>(doc, "models.RoleResponse");
    expectDescribes<models::LedgerEntry>(doc, "models.LedgerEntry");
    expectDescribes<models::QRBatch>(doc, "models.QRBatch", {"tokens"});
    expectDescribes<models::QuizAttempt>(doc, "payloads.QuizAttempt");
    expectDescribes<models::Analytics>(doc, "payloads.Analytics");
    // The QR answer is one of three kinds, told apart by its type: the base
    // carries the type, one definition per kind (named by its value) the data.
    {
        auto& base = doc.at("definitions").at("payloads.QRValidateResponse").as_object();
        EXPECT_EQ(base.at("discriminator"), "type");
        std::set<std::string> kinds, members{"type"};
        for (auto& k : base.at("properties").at("type").at("enum").as_array()) kinds.emplace(k.as_string());
        EXPECT_EQ(kinds, (std::set<std::string>{"REWARD", "OPEN_QUIZ", "SHOP_ACTION"}));
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind);
            auto& all = doc.at("definitions").at(kind).at("allOf").as_array();
            EXPECT_EQ(all.at(0).at("$ref"), "#/definitions/payloads.QRValidateResponse");
            EXPECT_TRUE(all.at(1).at("properties").as_object().contains("data"));
        }
        std::apply([&](const auto&... f) { (members.insert(std::string(f.key)), ...); },
                   models::QRValidateResponse::kFields);
        EXPECT_EQ(members, (std::set<std::string>{"type", "data"}));
        EXPECT_EQ(doc.at("definitions").at("payloads.QRReward").at("required"), boost::json::parse(R"(["amount"])"));
        EXPECT_EQ(doc.at("definitions").at("payloads.QRShopAction").at("required"),
                  boost::json::parse(R"(["action"])"));
    }
    expectDescribes<middleware::TelegramUserData>(doc, "middleware.TelegramUserData");
    // Request bodies: the same members as the records they decode into.
    auto members = [&](const char* name) {
        std::set<std::string> out;
        for (auto& [k, v] : doc.at("definitions").at(name).at("properties").as_object()) out.emplace(k);
        return out;
    };
    EXPECT_EQ(members("models.SubmissionRequest"), (std::set<std::string>{"answers"}));
    EXPECT_EQ(members("models.QRValidateRequest"), (std::set<std::string>{"payload"}));
    EXPECT_EQ(members("models.GrantStarsRequest"), (std::set<std::string>{"user_id", "amount"}));
    EXPECT_EQ(members("models.CreateOperatorRequest"), (std::set<std::string>{"telegram_id", "name"}));
    EXPECT_EQ(members("models.GenerateQRCodesRequest"), (std::set<std::string>{"type", "value", "count"}));
    // Texts that the server stores as they come are described as texts
    // listing the known values, not as references to the enumerations.
    for (auto [def, member, known] : {std::tuple{"models.Question", "type", "\"single\""},
                                      std::tuple{"models.Reward", "delivery_type", "\"digital\""}}) {
        auto& prop = doc.at("definitions").at(def).at("properties").at(member).as_object();
        EXPECT_EQ(prop.at("type"), "string") << def;
        EXPECT_FALSE(prop.contains("$ref")) << def;
        EXPECT_NE(std::string(prop.at("description").as_string()).find(known), std::string::npos) << def;
    }
    // The four enumerations keep their values and constant names.
    for (auto [name, values, names] :
         {std::tuple{"models.QuestionType", R"(["single","multiple"])", R"(["Single","Multiple"])"},
          std::tuple{"models.DeliveryType", R"(["physical","digital"])", R"(["Physical","Digital"])"},
          std::tuple{"models.PurchaseStatus", R"(["pending","delivered","cancelled"])",
                     R"(["Pending","Delivered","Cancelled"])"},
          std::tuple{"models.TransactionType", R"(["earned","spent"])",
                     R"(["TransactionEarned","TransactionSpent"])"}}) {
        auto& e = doc.at("definitions").at(name).as_object();
        EXPECT_EQ(e.at("enum"), boost::json::parse(values)) << name;
        EXPECT_EQ(e.at("x-enum-varnames"), boost::json::parse(names)) << name;
    }
}

// Every route registered by the set-up is documented, and nothing else is.
TEST(Docs, DocumentMatchesRegisteredRoutes) {
    FullApp a;
    auto doc = document(a);
    std::set<std::string> registered, documented, probes;
    for (const auto& r : a.app.Routes()) {
        // The description, the staff console and the players' app are files,
        // not API operations. GET / only sends a browser on to a page.
        if (r.method == "HEAD" || r.path == "/" || r.path.starts_with("/swagger") || r.path.starts_with("/console") ||
            r.path.starts_with("/app"))
            continue;
        // The probes are for load balancers and are left out on purpose.
        if (r.path == "/healthz" || r.path == "/readyz") {
            probes.insert(r.path);
            continue;
        }
        registered.insert(lower(r.method) + " " + docPath(r.path));
    }
    for (auto& [path, item] : doc.at("paths").as_object())
        for (auto& [method, op] : item.as_object()) documented.insert(std::string(method) + " " + std::string(path));
    EXPECT_EQ(registered, documented);
    EXPECT_EQ(probes, (std::set<std::string>{"/healthz", "/readyz"}));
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

// An update replaces every member, so a partial body clears the rest: both
// PUT operations say so plainly.
TEST(Docs, UpdatesSayTheyReplaceEveryMember) {
    FullApp a;
    auto doc = document(a);
    for (const char* path : {"/api/admin/quizzes/{id}", "/api/admin/rewards/{id}"}) {
        std::string d(doc.at("paths").at(path).at("put").at("description").as_string());
        EXPECT_NE(d.find("Every editable member is replaced"), std::string::npos) << path << ": " << d;
        EXPECT_NE(d.find("Send the whole record"), std::string::npos) << path << ": " << d;
        EXPECT_NE(d.find("deactivates"), std::string::npos) << path << ": " << d;
    }
}

TEST(Docs, ViewerFiles) {
    FullApp a;
    // The bare address sends a browser to the players' app.
    auto home = a.get("/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.GetHeader("Location"), "/app/");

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

    for (auto [name, type] :
         {std::pair{"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
          std::pair{"swagger-ui.css", "text/css; charset=utf-8"}, std::pair{"favicon-32x32.png", "image/png"}}) {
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

// Requests for the description and the console's files never reach the
// request logger; API requests do.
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
    a.get("/console/");
    a.get("/console/app.js");
    a.get("/api/nothing");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string log = readFile(name);
    ::unlink(name);
    EXPECT_EQ(log.find("/swagger"), std::string::npos) << log;
    EXPECT_EQ(log.find("/console"), std::string::npos) << log;
    EXPECT_NE(log.find("| GET | /api/nothing |"), std::string::npos) << log;
}
