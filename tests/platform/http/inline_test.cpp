// Which requests may run on an I/O thread: only those whose every matching
// entry is marked NonBlocking, or that the frame answers alone. A wrong
// "false" would let a blocking handler stall other connections' I/O.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/dispatcher.h"
#include "platform/http/http.h"

namespace {

http::Result<void> pass(http::Ctx& c) { return c.Next(); }
http::Result<void> answer(http::Ctx& c) {
    c.Send("ok", "text/plain");
    return {};
}

// The shape of the application: marked logger-like middleware for every
// path, a marked prefix middleware under /api, a marked route, unmarked
// routes (one behind an unmarked per-route gate), an unmarked prefix
// middleware on its own subtree.
http::Dispatcher Build() {
    http::Dispatcher d;
    int get = http::MethodIndex("GET"), post = http::MethodIndex("POST");
    d.AddMiddleware("/", http::NonBlocking(pass));
    d.AddMiddleware("/api", http::NonBlocking(pass));
    d.AddRoute(get, "/api/auth/me", {http::NonBlocking(answer)});
    d.AddRoute(get, "/api/quizzes/:id", {answer});
    d.AddRoute(post, "/api/admin/quizzes", {pass, http::NonBlocking(answer)});
    d.AddRoute(get, "/swagger/*", {http::NonBlocking(http::NonBlocking(answer))});
    d.AddMiddleware("/slow", pass);
    d.AddRoute(get, "/slow/x", {http::NonBlocking(answer)});
    return d;
}

TEST(MayBlock, Table) {
    http::Dispatcher d = Build();
    http::Config cfg;
    cfg.bodyLimit = 10;
    struct Case {
        const char* method;
        const char* target;
        std::size_t body;
        bool want;
    } cases[] = {
        {"GET", "/api/auth/me", 0, false},
        {"GET", "/API/Auth/Me/?x=1", 0, false},                // normalised like the walk
        {"GET", "http://host/api/auth/me", 0, false},          // absolute form
        {"GET", "/api/quizzes/1", 0, true},                    // unmarked route
        {"HEAD", "/api/quizzes/1", 0, false},                  // no HEAD route: the frame's 404
        {"POST", "/api/admin/quizzes", 0, true},               // one unmarked handler in the chain
        {"GET", "/swagger/index.html", 0, false},              // wrapped twice
        {"GET", "/slow/x", 0, true},                           // unmarked prefix middleware
        {"GET", "/slowpoke", 0, true},                         // prefixes match as the walk does
        {"GET", "/nowhere", 0, false},                         // 404
        {"PUT", "/api/quizzes/1", 0, false},                   // 405
        {"BREW", "/api/quizzes/1", 0, false},                  // 400 invalid method
        {"GET", "/api/quizzes/1", 11, false},                  // 413
        {"GET", "/api/quizzes/1?next=/api/auth/me", 0, true},  // the query does not count
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.MayBlock(c.method, c.target, c.body, cfg), c.want) << c.method << " " << c.target;
}

// Marking changes where a handler runs, never what it answers.
TEST(NonBlocking, SameAnswers) {
    http::App plain, marked;
    plain.Use(pass);
    marked.Use(http::NonBlocking(pass));
    plain.Get("/a/:id", [](http::Ctx& c) -> http::Result<void> {
        c.Send(std::string(c.Params("id")), "text/plain");
        return {};
    });
    marked.Get("/a/:id", http::NonBlocking([](http::Ctx& c) -> http::Result<void> {
                   c.Send(std::string(c.Params("id")), "text/plain");
                   return {};
               }));
    EXPECT_EQ(http::NonBlocking(nullptr), nullptr);
    for (const char* target : {"/a/7", "/a", "/b"}) {
        http::TestRequest req;
        req.target = target;
        auto p = plain.Test(req);
        auto m = marked.Test(req);
        EXPECT_EQ(p.status, m.status) << target;
        EXPECT_EQ(p.body, m.body) << target;
    }
}

}  // namespace
