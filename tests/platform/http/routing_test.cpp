// Path normalisation, route matching, parameters and body decoding, run
// in-process through App::Test (the same dispatcher the server uses).
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "platform/http/http.h"

namespace {

// Trailing slashes are all dropped, but the result is never empty: "" and "//" both give "/".
// Doubled slashes inside a path stay, so "/a//b" is a different path from "/a/b".
TEST(NormalizePath, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/", "/"},
        {"", "/"},
        {"//", "/"},
        {"/api/quizzes", "/api/quizzes"},
        {"/api/quizzes/", "/api/quizzes"},
        {"/api/quizzes///", "/api/quizzes"},
        {"/API/Quizzes", "/api/quizzes"},
        {"/api/%2F%41", "/api/%2f%41"},  // escapes stay escapes
        {"/a//b", "/a//b"},
        {"/\xC3\x84", "/\xC3\x84"},  // only ASCII letters are folded
    };
    for (const auto& c : cases) EXPECT_EQ(http::NormalizePath(c.in), c.want) << "in: " << c.in;
}

// Accepted is one optional sign followed by ASCII digits up to the end of the text. Both ends of
// the 64-bit range parse, and one step beyond either gives no value, not a clamped one.
TEST(ParseInt64Param, Table) {
    struct Case {
        const char* in;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-7", std::nullopt},
        {"--7", std::nullopt},
        {"7a", std::nullopt},
        {"1.5", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"0x10", std::nullopt},
        {"１", std::nullopt},  // full-width digit
    };
    for (const auto& c : cases) EXPECT_EQ(http::ParseInt64Param(c.in), c.want) << "in: '" << c.in << "'";
}

// The cases fit one rule: cut at the first ";", drop the blanks before it, and look for "json" at
// the end in any case. So "+json" types pass, while "json-seq" and a parameter that mentions json
// do not.
TEST(IsJSONContentType, Table) {
    struct Case {
        const char* in;
        bool want;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json ; charset=utf-8", true},
        {"application/vnd.api+json", true},
        {"application/problem+json;x=1", true},
        {"text/json", true},
        {"", false},
        {"text/plain", false},
        {"application/json-seq", false},
        {"text/plain; note=json", false},
        {"application/x-www-form-urlencoded", false},
        {"json", true},
        {"son", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::Ctx::IsJSONContentType(c.in), c.want) << "in: " << c.in;
}

struct Payload {
    std::string Name;
    std::int64_t Count = 0;
    // Ties each JSON name to its member for the decoder; a body without "count" leaves the 0 set
    // above.
    static constexpr auto kFields = std::tuple{fields::F("name", &Payload::Name), fields::F("count", &Payload::Count)};
};

// A handler that decodes the body and echoes what it got.
http::TestResponse postPayload(const std::string& contentType, const std::string& body) {
    http::App app;
    app.Post("/p", [](http::Ctx& c) -> base::Result<void> {
        // The parser checks the Content-Type as well as the text, so a valid JSON body sent as
        // text/plain also ends in the error branch.
        auto p = c.BodyParser<Payload>();
        if (!p) {
            // The fixed "bad: " in front lets the table recognise a decoding error without
            // depending on the decoder's wording.
            c.Status(400).Send("bad: " + p.error().message, "text/plain");
            return {};
        }
        c.Send(p->Name + "/" + std::to_string(p->Count), "text/plain");
        return {};
    });
    http::TestRequest req{"POST", "/p", {}, body};
    // An empty type leaves the header out instead of sending it with no value.
    if (!contentType.empty()) req.headers.push_back({"Content-Type", contentType});
    return app.Test(req);
}

// Field names match in any case, unknown fields are skipped and missing ones keep their defaults,
// so "{}" gives "/0". An empty body, a fraction for an integer and text after the object are
// errors.
TEST(BodyParser, DecodesJSONBodiesOnly) {
    struct Case {
        std::string contentType, body;
        int status;
        std::string want;  // body prefix
    } cases[] = {
        {"application/json", R"({"name":"a","count":3})", 200, "a/3"},
        {"application/JSON; charset=utf-8", R"({"NAME":"b"})", 200, "b/0"},
        {"application/vnd.x+json", R"({"count":-1,"other":true})", 200, "/-1"},
        {"application/json", "{}", 200, "/0"},
        {"application/json", "", 400, "bad: "},
        {"application/json", R"({"count":1.5})", 400, "bad: "},
        {"application/json", R"({"name":"x"} trailing)", 400, "bad: "},
        {"text/plain", R"({"name":"a"})", 400, "bad: "},
        {"", R"({"name":"a"})", 400, "bad: "},
        {"application/json", "{\"name\":\"\xff\"}", 200, ""},  // invalid UTF-8 is no crash
    };
    for (const auto& c : cases) {
        auto res = postPayload(c.contentType, c.body);
        EXPECT_EQ(res.status, c.status) << c.contentType << " " << c.body;
        // Only the start is compared, so an empty want accepts any body; the invalid UTF-8 case
        // then checks nothing but the status.
        EXPECT_TRUE(res.body.starts_with(c.want)) << c.contentType << " " << c.body << " -> " << res.body;
    }
}

// Each handler answers with its route name and the parameters it sees.
http::Handler named(std::string name) {
    // The name is captured by copy, because the handler outlives the argument.
    return [name](http::Ctx& c) -> base::Result<void> {
        std::string out = name;
        // Empty parameters are left out, so "/swagger" answers plain "swagger" while
        // "/swagger/index.html" adds "*=index.html".
        for (auto p : {"id", "quiz_id", "*"})
            if (!c.Params(p).empty()) out += std::string(" ") + p + "=" + std::string(c.Params(p));
        c.Send(out, "text/plain");
        return {};
    };
}

TEST(Matching, Table) {
    http::App app;
    app.Get("/swagger/*", named("swagger"));
    auto api = app.Group("/api");
    auto quiz = api.Group("/quizzes");
    // The full pattern is "/api/quizzes/", yet it takes the path with or without the last slash.
    quiz.Get("/", named("all"));
    // A parameter needs at least one character: "/api/quizzes//" loses its trailing slashes and
    // reaches the list route, and "/api/quizzes//can-repeat" matches nothing.
    quiz.Get("/:id", named("one"));
    // Fixed segments match in any case, while the parameter's value comes from the path as it was
    // sent.
    quiz.Get("/:id/can-repeat", named("repeat"));
    quiz.Post("/:id/submit", named("submit"));
    api.Post("/admin/quizzes/:quiz_id/questions", named("questions"));
    app.Get("/", named("root"));

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/quizzes", 200, "all"},
        {"GET", "/api/quizzes/", 200, "all"},
        {"GET", "/API/Quizzes", 200, "all"},
        {"GET", "/api/quizzes?x=1", 200, "all"},
        {"GET", "/api/quizzes/12", 200, "one id=12"},
        {"GET", "/api/quizzes/12/", 200, "one id=12"},
        {"GET", "/api/quizzes/AbC", 200, "one id=AbC"},      // parameter keeps its case
        {"GET", "/api/quizzes/a%2Fb", 200, "one id=a%2Fb"},  // and stays undecoded
        {"GET", "/api/quizzes/%31", 200, "one id=%31"},
        {"GET", "/api/quizzes/12/CAN-REPEAT", 200, "repeat id=12"},
        {"GET", "/api/quiz%7Aes", 404, "Cannot GET /api/quiz%7Aes"},  // escapes are not decoded
        {"GET", "/api/quizzes//", 200, "all"},
        {"GET", "/api/quizzes//can-repeat", 404, "Cannot GET /api/quizzes//can-repeat"},
        {"GET", "/api/quizzes/1/2", 404, "Cannot GET /api/quizzes/1/2"},
        {"POST", "/api/quizzes/7/submit", 200, "submit id=7"},
        {"POST", "/api/admin/quizzes/3/questions", 200, "questions quiz_id=3"},
        {"GET", "/", 200, "root"},
        {"GET", "", 200, "root"},
        {"GET", "/swagger", 200, "swagger"},
        {"GET", "/swagger/", 200, "swagger"},
        {"GET", "/swagger/index.html", 200, "swagger *=index.html"},
        {"GET", "/swagger/a/B.css", 200, "swagger *=a/B.css"},
        {"GET", "/swaggerx", 404, "Cannot GET /swaggerx"},
        {"HEAD", "/api/quizzes/5", 200, ""},  // GET routes answer HEAD, without a body
        {"PUT", "/api/quizzes/5", 405, "Method Not Allowed"},
    };
    // One app serves all cases in turn, so no request may leave anything behind that changes the
    // next answer.
    for (const auto& c : cases) {
        auto res = app.Test({c.method, c.target});
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
}

TEST(Matching, AllowListsMethodsInFixedOrder) {
    http::App app;
    auto h = named("x");
    // Registered in another order than the Allow header lists them, so a header that merely
    // followed registration would fail.
    app.Patch("/r", h);
    app.Delete("/r", h);
    app.Post("/r", h);
    app.Get("/r", h);
    // The trailing slash shows that the search for other methods uses the normalised path too.
    auto res = app.Test({"PUT", "/r/"});
    EXPECT_EQ(res.status, 405);
    // HEAD appears although it was never registered: the GET route brings it along.
    EXPECT_EQ(res.GetHeader("Allow"), "GET, HEAD, POST, DELETE, PATCH");
    EXPECT_EQ(res.GetHeader("Content-Type"), "text/plain; charset=utf-8");

    // A path only matched by middleware is a 404, not a 405.
    app.Use([](http::Ctx& c) { return c.Next(); });
    // The middleware does match "/other", but it only passes the request on, so it does not count
    // as a route for another method.
    EXPECT_EQ(app.Test({"PUT", "/other"}).status, 404);
}

TEST(Matching, RoutesAreListedInRegistrationOrder) {
    http::App app;
    // Prefixes add up through nested groups: "/api" + "/quizzes" + "/:id".
    auto g = app.Group("/api").Group("/quizzes");
    g.Get("/:id", named("a"));
    g.Post("/", named("b"));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : app.Routes()) got.emplace_back(r.method, r.path);
    // One Get call gives two entries, GET and then HEAD. The paths are listed as registered, so
    // the POST route keeps its trailing slash.
    std::vector<std::pair<std::string, std::string>> want{
        {"GET", "/api/quizzes/:id"}, {"HEAD", "/api/quizzes/:id"}, {"POST", "/api/quizzes/"}};
    EXPECT_EQ(got, want);
}

TEST(Locals, LiveForOneRequestAndReplaceByKey) {
    http::App app;
    app.Use([](http::Ctx& c) {
        // Means something only from the second request on, which is why the same app is asked
        // twice below.
        EXPECT_EQ(c.Locals("k"), nullptr);  // nothing left over from an earlier request
        c.SetLocals("k", 1);
        // The same key again with another type: the string takes the place of the int, as the
        // final handler checks from both sides.
        c.SetLocals("k", std::string("two"));
        return c.Next();
    });
    app.Get("/", [](http::Ctx& c) -> base::Result<void> {
        EXPECT_EQ(c.LocalsAs<int>("k"), nullptr);  // another type counts as absent
        const std::string* v = c.LocalsAs<std::string>("k");
        c.Send(v ? *v : "none", "text/plain");
        return {};
    });
    EXPECT_EQ(app.Test({"GET", "/"}).body, "two");
    EXPECT_EQ(app.Test({"GET", "/"}).body, "two");
}

TEST(ResponseHeaders, SetAppendVary) {
    http::App app;
    app.Get("/", [](http::Ctx& c) -> base::Result<void> {
        // Append adds a further header of the same name, whereas Set replaces the existing one and
        // ignores the case of the name.
        c.Append("X-A", "1");
        c.Append("X-A", "2");
        c.Set("X-B", "1");
        c.Set("x-b", "2");
        // CR and LF are removed from the value, so the rest stays part of X-C and cannot begin a
        // header of its own.
        c.Set("X-C", "a\r\nInjected: yes");
        c.Vary("Origin");
        c.Vary("Accept");
        // Already listed in another case, so it is not added again and Vary stays "Origin,
        // Accept".
        c.Vary("origin");
        return {};
    });
    auto res = app.Test({"GET", "/"});
    std::vector<std::string> xa, xb;
    for (const auto& h : res.headers) {
        if (h.name == "X-A") xa.push_back(h.value);
        // NormalizePath serves here only to fold ASCII letters to lower case, so "X-B" and "x-b"
        // are both collected and a leftover first value would show up.
        if (http::NormalizePath(h.name) == "x-b") xb.push_back(h.value);
        EXPECT_NE(h.name, "Injected");
    }
    EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(xb, (std::vector<std::string>{"2"}));
    EXPECT_EQ(res.GetHeader("X-C"), "aInjected: yes");
    EXPECT_EQ(res.GetHeader("Vary"), "Origin, Accept");
    // The handler sends no body, yet the length is still stated.
    EXPECT_EQ(res.GetHeader("Content-Length"), "0");
}

}  // namespace
