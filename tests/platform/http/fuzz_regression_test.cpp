// Inputs found by fuzz/http_route_fuzz, kept as regression cases.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.h"

namespace {

// A route that answers with the path and query the frame handed it.
http::Handler echo() {
    return [](http::Ctx& c) -> base::Result<void> {
        c.Send(std::string(c.Path()) + "|" + std::string(c.Query()), "text/plain");
        return {};
    };
}

// An absolute-form target: the scheme holds no "/" or "?", and the host
// ends at the first "/" or "?". Text in the query never becomes the path:
// ":://?a/x/" used to be routed to /x/, and "x:/?/c:///x" (a "://" in the
// query) to /x, while the same targets with one slash less or more in the
// path were not (the frame ignores trailing slashes).
TEST(HttpFuzzRegression, AbsoluteFormTargets) {
    http::App app;
    app.Get("/", echo());
    app.Get("/swagger/*", echo());

    struct Case {
        const char* target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {":://?a/swagger/", 200, "/|a/swagger/"},
        {"http://host?x=/swagger/a", 200, "/|x=/swagger/a"},
        {"http://host/swagger/a?b", 200, "/swagger/a|b"},
        {"http://host/swagger/a/?b=c://d/e", 200, "/swagger/a/|b=c://d/e"},
        {"http://host", 200, "/|"},
        {"http://host?", 200, "/|"},
        {"/swagger/x?y://z/w", 200, "/swagger/x|y://z/w"},
        {"::/?a/swagger/", 404, "Cannot GET ::/"},
        // A "://" in the query or after a "/" does not make the target absolute.
        {"x:/?/c:///swagger/a", 404, "Cannot GET x:/"},
        {"x?c://h/swagger/a", 404, "Cannot GET x"},
        {"a/b://h/swagger/a", 404, "Cannot GET a/b://h/swagger/a"},
        {"/swagger/b://h/", 200, "/swagger/b://h/|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = app.Test({.method = "GET", .target = c.target});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

}  // namespace
