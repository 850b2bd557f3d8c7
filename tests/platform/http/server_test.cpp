// The frame over real sockets: its own answers, CORS, HEAD, keep-alive,
// registration order, per-route group chains, the worker pool and the
// header/idle time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/middleware.h"
#include "support/http_client.h"

namespace {

// Answers with a JSON body, as the service's handlers and middleware do.
base::Result<void> sendJSON(http::Ctx& c, int status, std::string body) {
    c.Status(status);
    c.Send(std::move(body), "application/json");
    // The empty result reports success, so the status and body set above stand as the answer. A
    // middleware that returns this without calling c.Next() ends the chain, which is how the gates
    // in these tests refuse a request.
    return {};
}

using testsupport::BuildRequest;
using testsupport::HttpClient;
using testsupport::HttpResponse;

// The handler holds its own copy of body, because it is registered while the app is built and
// called later, once per matching request. No status is set, and the tests that use it expect 200.
http::Handler text(std::string body) {
    return [body](http::Ctx& c) -> base::Result<void> {
        c.Send(body, "text/plain");
        return {};
    };
}

// An app built by the test, then served on a free port.
class Served : public ::testing::Test {
protected:
    // The build function runs before Start, so routes and middleware are in place before the first
    // connection is accepted. Port 0 asks the system for a free one, and Start returns the number
    // that the clients then connect to.
    void Serve(http::Config cfg = {}) {
        app_ = std::make_unique<http::App>(cfg);
        build_(*app_);
        auto port = app_->Start(":0");
        ASSERT_TRUE(port.has_value()) << port.error().message;
        port_ = *port;
    }
    // Stores the function without running it; Serve calls it. A test therefore calls Build first,
    // and whatever the function captures by reference has to be alive when Serve runs.
    void Build(std::function<void(http::App&)> f) { build_ = std::move(f); }
    // GoogleTest also calls this after a failed ASSERT, so the server is stopped either way. The
    // pointer is null when a test ends without having called Serve.
    void TearDown() override {
        if (app_) app_->Stop();
    }
    // A request without an answer records a failure but does not end the test: the caller gets a
    // default response and a table loop goes on to its next case. The request text is cut to 200
    // bytes in the message because some cases send more than 4 MiB.
    HttpResponse Fetch(const std::string& raw, bool head = false) {
        auto res = testsupport::Fetch(port_, raw, head);
        EXPECT_TRUE(res.has_value()) << "no answer to: " << raw.substr(0, 200);
        return res.value_or(HttpResponse{});
    }
    HttpResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return Fetch(BuildRequest("GET", target, headers));
    }

    // The default does nothing, so Serve also works without Build; calling an empty std::function
    // would throw instead.
    std::function<void(http::App&)> build_ = [](http::App&) {};
    // Null until Serve creates it, so a test that calls app_->Test directly has to call Serve
    // first.
    std::unique_ptr<http::App> app_;
    unsigned short port_ = 0;
};

// ---------------------------------------------------------------- frame answers

TEST_F(Served, FrameAnswers) {
    // Atomic because the handler runs on a server thread while the test reads the count from its
    // own.
    std::atomic<int> bodyHandlerRuns{0};
    Build([&](http::App& app) {
        app.Get("/items", text("items"));
        app.Post("/items", text("created"));
        app.Post("/upload", [&](http::Ctx& c) -> base::Result<void> {
            ++bodyHandlerRuns;
            // Answers with the size instead of the body, so the 4 MiB case compares the short text
            // "4194304".
            c.Send(std::to_string(c.Body().size()), "text/plain");
            return {};
        });
        // An error made from plain text carries no status of its own; the table expects 500 with
        // that text as the body.
        app.Get("/fail", [](http::Ctx&) -> base::Result<void> { return base::Fail("something broke"); });
        app.Get("/teapot",
                [](http::Ctx&) -> base::Result<void> { return base::Fail(http::StatusError(418, "short and stout")); });
        // Wrap puts "outer: " in front of the inner error's text. A no-rows error gets no special
        // status from the frame: the table expects 500, not 404.
        app.Get("/wrapped",
                [](http::Ctx&) -> base::Result<void> { return base::Fail(base::Wrap("outer", base::NoRows())); });
    });
    Serve();

    // 4 * 1024 * 1024 is 4194304, the largest body accepted by default. This one has 4194305 bytes
    // and the next exactly 4194304, so the two cases sit on either side of the limit.
    const std::string big(4 * 1024 * 1024 + 1, 'x');
    const std::string exact(4 * 1024 * 1024, 'y');
    // The value alone is 4100 bytes, already above 4096 before the request line and the other
    // header are counted.
    std::string bigHeader = "GET /items HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4100, 'h') + "\r\n\r\n";
    // Request line + headers of exactly 4096 bytes are still accepted.
    std::string fitting = "GET /items HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    // The text so far is 37 bytes: 21 for the request line, 9 for Host and 7 for "X-Pad: ". Four
    // more are kept for the closing line breaks, so the padding is 4096 - 37 - 4 = 4055 bytes.
    fitting += std::string(4096 - fitting.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(fitting.size(), 4096u);
    std::string overByOne = fitting;
    // The extra byte goes in front of the last four, the blank line that ends the headers. The
    // request stays well formed and grows to 4097 bytes, so its size is the one reason to refuse
    // it.
    overByOne.insert(overByOne.size() - 4, "p");

    // Each row is one raw request and the answer it must get. Some rows are written by hand
    // because they are malformed on purpose. In the chunked row the first chunk size, 400000 in
    // hex, is 4194304 bytes, exactly the limit, and the second chunk adds one byte: the limit
    // holds for the sum of the chunks, not for each of them.
    struct Case {
        std::string name, raw;
        int status;
        std::string body;
        // Filled for the 405 row alone. DELETE /ITEMS/ finds the /items routes in spite of the
        // capitals and the final slash; GET and POST are registered there, and HEAD is listed
        // because a GET route answers it too.
        std::string allow;
    } cases[] = {
        {"404 escapes the path", "GET /no/<b>&'\"x HTTP/1.1\r\nHost: x\r\n\r\n", 404,
         "Cannot GET /no/&lt;b&gt;&amp;&#39;&#34;x", ""},
        {"404 keeps the path as sent", BuildRequest("GET", "/No%20Such/?q=<1>"), 404, "Cannot GET /No%20Such/", ""},
        {"405 lists the methods", BuildRequest("DELETE", "/ITEMS/"), 405, "Method Not Allowed", "GET, HEAD, POST"},
        {"400 unknown method", "FOO /items HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method", ""},
        {"400 method in lower case", "get /items HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method", ""},
        {"413 above 4 MiB", BuildRequest("POST", "/upload", {}, big), 413, "Request Entity Too Large", ""},
        {"413 chunked above 4 MiB",
         "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" +
             std::string(0x400000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n",
         413, "Request Entity Too Large", ""},
        {"exactly 4 MiB is fine", BuildRequest("POST", "/upload", {}, exact), 200, "4194304", ""},
        {"431 above 4096 header bytes", bigHeader, 431, "Request Header Fields Too Large", ""},
        {"4096 header bytes are fine", fitting, 200, "items", ""},
        {"4097 header bytes are too many", overByOne, 431, "Request Header Fields Too Large", ""},
        {"handler error is 500", BuildRequest("GET", "/fail"), 500, "something broke", ""},
        {"handler error with status", BuildRequest("GET", "/teapot"), 418, "short and stout", ""},
        {"wrapped error keeps its text", BuildRequest("GET", "/wrapped"), 500, "outer: no rows in result set", ""},
        {"invalid UTF-8 in the path", "GET /caf\xC3\x28 HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Cannot GET /caf\xC3\x28",
         ""},
        {"control character in the path", "GET /a\x01b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request", ""},
        {"length and chunked together",
         "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "Bad Request", ""},
        {"malformed request", "GET /items\r\n\r\n", 400, "Bad Request", ""},
        {"bad header line", "GET /items HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "Bad Request", ""},
        {"bad version", "GET /items HTTP/9.Z\r\n\r\n", 400, "Bad Request", ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to the message of any check that fails below, since the checks
        // themselves look the same for every row.
        SCOPED_TRACE(c.name);
        HttpResponse res = Fetch(c.raw);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.Header("Allow"), c.allow);
        // Rows with status 200 are left out because their type comes from the handler, which sends
        // "text/plain" without a charset. The other rows get their text from the frame, which adds
        // it.
        if (res.status != 200) EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
        // The date must be there on refusals as well, including those for requests that could not
        // be parsed.
        EXPECT_FALSE(res.Header("Date").empty());
        EXPECT_FALSE(res.HasHeader("Server"));
    }
    // Three other rows post to /upload too: the two 413 rows and the one with both a length and
    // chunked coding. A count above 1 would mean that one of them got past the frame's own checks.
    EXPECT_EQ(bodyHandlerRuns.load(), 1);  // only the 4 MiB body reached the handler
}

TEST_F(Served, RequestsAfterARefusalOnTheSameConnectionAreNotServed) {
    Build([](http::App& app) { app.Get("/items", text("items")); });
    Serve();
    // A malformed request line (a method in lower case or unknown) closes too.
    for (const char* line : {"get /items HTTP/1.1", "FOO /items HTTP/1.1"}) {
        SCOPED_TRACE(line);
        // A new client for each line, because the server closes the connection after the refusal.
        HttpClient m(port_);
        // Both requests go out in a single Send, so the valid GET is already on its way when the
        // first line is refused. The connection must close after the 400 instead of going on to
        // that GET.
        ASSERT_TRUE(m.Send(std::string(line) + "\r\nHost: x\r\n\r\nGET /items HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto bad = m.Read();
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400);
        EXPECT_EQ(bad->body, "Invalid http method");
        EXPECT_EQ(bad->Header("Connection"), "close");
        EXPECT_TRUE(m.WaitClosed(5000));
    }
    // A 413 closes the connection: the bytes after it are not taken as a request.
    HttpClient c(port_);
    // Headers alone are sent, with no body after them. The declared 99999999 is above 4194304, so
    // the refusal has to come from the declared length without waiting for the bytes. It also
    // comes before routing: /items has just a GET route here, yet the answer is 413 and not 405.
    ASSERT_TRUE(c.Send("POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5000));
}

// A transfer coding that does not end in chunked leaves the end of the body
// unknown: the request is refused with 400 and the connection closed, so its
// body is never read as a second request.
TEST_F(Served, TransferCodingNotEndingInChunkedIsRefusedAndCloses) {
    // Shared by both handlers, so a zero shows at once that neither the upload nor the request
    // hidden behind it was run.
    std::atomic<int> runs{0};
    Build([&](http::App& app) {
        app.Post("/upload", [&](http::Ctx& c) -> base::Result<void> {
            ++runs;
            c.Send(std::to_string(c.Body().size()), "text/plain");
            return {};
        });
        app.Get("/smuggled", [&](http::Ctx& c) -> base::Result<void> {
            ++runs;
            c.Send("smuggled", "text/plain");
            return {};
        });
    });
    Serve();
    // A complete, valid request for a route that exists. If the server took these bytes as a new
    // request, the second handler would run and be counted.
    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // "xchunked" checks that the coding is compared as a whole word and not by its ending.
    // "chunked, identity" and "chunked, gzip" check that the last coding decides, not the presence
    // of chunked somewhere in the list.
    for (const char* coding : {"gzip", "xchunked", "identity", "chunked, identity", "chunked, gzip", "deflate, gzip"}) {
        SCOPED_TRACE(coding);
        HttpClient c(port_);
        // The inner request stands where the body would begin, right after the blank line.
        ASSERT_TRUE(c.Send(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\n" + inner));
        auto res = c.Read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, "Bad Request");
        EXPECT_EQ(res->Header("Connection"), "close");
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    EXPECT_EQ(runs.load(), 0);

    // Chunked after another coding: framed, but the body would reach the
    // route still encoded. 501, and the connection closes.
    for (const char* coding : {"gzip, chunked", "deflate,chunked", "x-custom , Chunked"}) {
        SCOPED_TRACE(coding);
        HttpClient c(port_);
        // The body is framed correctly, one chunk of 3 bytes and then the zero chunk, so the
        // answer is due to the extra coding and not to a framing error. The list varies the blanks
        // around the comma and the case of the name, which must make no difference.
        ASSERT_TRUE(c.Send(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + inner));
        auto res = c.Read();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 501);
        EXPECT_EQ(res->body, "Not Implemented");
        EXPECT_EQ(res->Header("Connection"), "close");
        EXPECT_TRUE(c.WaitClosed(5000));
    }
    // The count has not been reset since the start, so this covers both loops.
    EXPECT_EQ(runs.load(), 0);

    // Codings that end in chunked are framed by the chunks.
    for (const char* coding : {"chunked", "Chunked"}) {
        SCOPED_TRACE(coding);
        // The handler must see 3 bytes, "abc" without the chunk sizes and line breaks. The
        // coding's name is matched regardless of case.
        auto res = Fetch(std::string("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                         "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "3");
    }
}

// Routes registered through a group with its own body limit: over the wire
// (declared length, chunked body) and in process, 413 above the limit,
// before the chain runs; other routes keep the application's limit; a
// sub-group inherits the limit and may set its own.
TEST_F(Served, GroupBodyLimitAppliesToItsRoutes) {
    std::atomic<int> runs{0};
    // One handler serves all the routes, so the answers differ by limit alone. It replies with the
    // size it received and counts its runs, which tells a refusal ahead of the handler from one
    // after it.
    auto size = [&](http::Ctx& c) -> base::Result<void> {
        ++runs;
        c.Send(std::to_string(c.Body().size()), "text/plain");
        return {};
    };
    Build([&](http::App& app) {
        auto small = app.Group("/small");
        // 1024 is below the application's 4 MiB, so a body of 1025 bytes is refused here and
        // accepted by /other.
        small.BodyLimit(1024);
        small.Post("/a", size);
        small.Put("/items/:id", size);
        // 8 MiB is above both the parent's 1024 bytes and the application's 4 MiB. The 5 MiB case
        // passes here, so the nearest group's own limit replaces the outer ones instead of being
        // capped by them.
        small.Group("/bigger").BodyLimit(8 * 1024 * 1024).Post("/b", size);
        app.Post("/other", size);
        // The limit belongs to routes registered through the group, not to paths that begin with
        // its prefix: 4096 bytes to /small are accepted although the group allows 1024.
        app.Post("/small", size);  // the group's prefix, registered on the application
    });
    Serve();
    auto post = [&](const std::string& target, std::size_t n) {
        return Fetch(BuildRequest("POST", target, {}, std::string(n, 'x')));
    };
    // Sends the whole body as one chunk. The size line of a chunk is hexadecimal, so 1025 is
    // written as 401; in decimal it would announce a different length from the one sent.
    auto chunked = [&](const std::string& target, std::size_t n) {
        std::ostringstream hex;
        hex << std::hex << n;
        return Fetch("POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() +
                     "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n");
    };
    struct Case {
        std::string name;
        // A function instead of a finished response, so that the request goes out inside the loop,
        // after the run count has been noted.
        std::function<HttpResponse()> send;
        int status;
        std::string body;
    } cases[] = {
        {"at the limit", [&] { return post("/small/a", 1024); }, 200, "1024"},
        {"one byte over", [&] { return post("/SMALL/A/", 1025); }, 413, "Request Entity Too Large"},
        {"chunked over", [&] { return chunked("/small/a", 1025); }, 413, "Request Entity Too Large"},
        {"chunked at the limit", [&] { return chunked("/small/a", 1024); }, 200, "1024"},
        {"parameter route", [&] { return Fetch(BuildRequest("PUT", "/small/items/7", {}, std::string(2000, 'x'))); },
         413, "Request Entity Too Large"},
        {"sub-group sets a larger limit", [&] { return post("/small/bigger/b", 5 * 1024 * 1024); }, 200, "5242880"},
        {"other routes keep 4 MiB", [&] { return post("/other", 4 * 1024 * 1024); }, 200, "4194304"},
        {"the prefix itself is another route", [&] { return post("/small", 4096); }, 200, "4096"},
        {"no route: the application's limit", [&] { return post("/small/none", 4096); }, 404,
         "Cannot POST /small/none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on through the whole table, so each row checks the difference: 1 for a
        // 200 and 0 for a refusal or a 404.
        int before = runs.load();
        auto res = c.send();
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(runs.load() - before, c.status == 200 ? 1 : 0);
    }
    // In process, the same limits.
    auto over = app_->Test({"POST", "/small/a", {}, std::string(1025, 'x')});
    // Test takes the request as a value and returns the response without a socket, so this shows
    // that the group limit does not depend on reading from the wire.
    EXPECT_EQ(over.status, 413);
    auto fits = app_->Test({"POST", "/small/a", {}, std::string(1024, 'x')});
    EXPECT_EQ(fits.status, 200);
    // 5 MiB is above the application's limit and below the sub-group's 8 MiB.
    auto bigger = app_->Test({"POST", "/small/bigger/b", {}, std::string(5 * 1024 * 1024, 'x')});
    EXPECT_EQ(bigger.status, 200);
}

TEST_F(Served, DateKeepAliveAndJSONContentType) {
    Build([](http::App& app) {
        app.Get("/json", [](http::Ctx& c) { return sendJSON(c, 200, R"({"success":true,"message":"ok"})"); });
        app.Post("/echo", [](http::Ctx& c) -> base::Result<void> {
            c.Status(201).Send(std::string(c.Body()), "text/plain");
            return {};
        });
    });
    Serve();
    // This one client carries the requests down to the HTTP/1.0 part. If an answer closed the
    // connection or left bytes behind, the next step would fail.
    HttpClient c(port_);
    auto a = c.RoundTrip(BuildRequest("GET", "/json"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->Header("Content-Type"), "application/json");
    EXPECT_EQ(a->body, R"({"success":true,"message":"ok"})");
    EXPECT_FALSE(a->Header("Date").empty());
    // HTTP dates are given in GMT, so the value ends with that zone.
    EXPECT_TRUE(a->Header("Date").ends_with(" GMT"));
    EXPECT_FALSE(a->HasHeader("Server"));
    EXPECT_FALSE(a->HasHeader("Connection"));  // HTTP/1.1 default: kept alive

    // Two pipelined requests on the same connection, answered in order.
    ASSERT_TRUE(c.Send(BuildRequest("POST", "/echo", {}, "one") + BuildRequest("POST", "/echo", {}, "two")));
    // HTTP/1.1 answers carry nothing that ties them to a request, so order is all a pipelining
    // client has. Each Read takes one answer.
    auto b = c.Read();
    auto d = c.Read();
    ASSERT_TRUE(b && d);
    EXPECT_EQ(b->body, "one");
    EXPECT_EQ(d->body, "two");
    EXPECT_EQ(d->status, 201);

    // A client that asks for 100-continue gets it, then its answer, on the same connection.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nthree"));
    // The first Read must give the final answer with body "three"; the interim 100 does not show
    // up here as a response of its own.
    auto cont = c.Read();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->body, "three");
    // A further request on the same connection shows that exactly the five declared bytes were
    // taken as the previous body.
    auto after = c.RoundTrip(BuildRequest("POST", "/echo", {}, "four"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "four");

    // HTTP/1.0 keeps alive only when asked.
    HttpClient old(port_);
    // In HTTP/1.0 a connection closes by default, so the server has to say keep-alive in its
    // answer for the client to rely on it.
    auto e = old.RoundTrip("GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Header("Connection"), "keep-alive");
    // Sent on the connection kept open just before, this time without the header. The choice is
    // made for each request: the earlier keep-alive does not carry over, and the server closes.
    auto f = old.RoundTrip("GET /json HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Header("Connection"), "close");
    EXPECT_TRUE(old.WaitClosed(5000));
}

TEST_F(Served, HeadAnswersGetRoutesWithoutBody) {
    Build([](http::App& app) { app.Get("/doc", text("twelve bytes")); });
    Serve();
    HttpClient c(port_);
    // The head flag tells the client that no body follows. The answer announces 12 bytes, the
    // length GET would send, and a client without the flag would wait for them.
    auto h = c.RoundTrip(BuildRequest("HEAD", "/doc"), /*head=*/true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->Header("Content-Length"), "12");
    // No body was sent: the next answer on the connection starts cleanly.
    auto g = c.RoundTrip(BuildRequest("GET", "/doc"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, "twelve bytes");
}

// ---------------------------------------------------------------- CORS

TEST_F(Served, CORSFourCases) {
    // Counts requests that get past the CORS layer to the second middleware, whether that one lets
    // them through or refuses them.
    std::atomic<int> laterRuns{0};
    Build([&](http::App& app) {
        // Registered before the token check, and the order matters: a preflight carries no
        // Authorization, so with the two swapped it would be refused with 401 before the CORS
        // layer saw it.
        app.Use(http::NewCORS());
        // Stands for the authentication middleware: refuses without a token.
        app.Use([&](http::Ctx& c) -> base::Result<void> {
            ++laterRuns;
            if (c.Get("Authorization").empty()) return sendJSON(c, 401, R"({"message":"no token","success":false})");
            return c.Next();
        });
        app.Get("/api/things", text("things"));
    });
    Serve();
    const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "t"}};
    const std::string origin = "https://example.org";

    // 1. No Origin: nothing added.
    auto r1 = Fetch(BuildRequest("GET", "/api/things", auth));
    EXPECT_EQ(r1.status, 200);
    // Looks at the header names one by one, so any header of that family fails the check, not just
    // the ones known here.
    for (const auto& [k, v] : r1.headers) {
        EXPECT_FALSE(k.starts_with("Access-Control-")) << k;
        EXPECT_NE(k, "Vary");
    }

    // 2. OPTIONS with Origin but no Access-Control-Request-Method: Vary, passes on (to 405 here).
    auto r2 = Fetch(BuildRequest("OPTIONS", "/api/things", {{"Origin", origin}, {"Authorization", "t"}}));
    // The token is sent so that the request passes the second middleware; otherwise the answer
    // would be 401. The path has a GET route and nothing for OPTIONS, hence 405 with "GET, HEAD".
    EXPECT_EQ(r2.status, 405);
    EXPECT_EQ(r2.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(r2.Header("Vary"), "Origin");
    EXPECT_FALSE(r2.HasHeader("Access-Control-Allow-Origin"));

    // 3. Preflight: answered with 204 by the layer; later middleware never runs.
    laterRuns = 0;
    // The path has no route and no token is sent, so passing the request on would give 401. A 204
    // can come only from the CORS layer.
    auto r3 = Fetch(BuildRequest("OPTIONS", "/api/anything/at/all",
                                 {{"Origin", origin},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "content-type"}}));
    EXPECT_EQ(r3.status, 204);
    EXPECT_EQ(r3.body, "");
    // A 204 has no body by definition, so it carries no length either, not even a zero.
    EXPECT_FALSE(r3.HasHeader("Content-Length"));
    EXPECT_EQ(r3.Header("Vary"), "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
    EXPECT_EQ(r3.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r3.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(r3.Header("Access-Control-Allow-Headers"),
              "Origin,Content-Type,Accept,Authorization,X-Telegram-WebApp-Init-Data");
    EXPECT_EQ(r3.Header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(r3.Header("Access-Control-Expose-Headers"), "Content-Length");
    // Browsers do not accept the wildcard origin together with credentials, so this header stays
    // out while the origin is "*".
    EXPECT_FALSE(r3.HasHeader("Access-Control-Allow-Credentials"));
    // The two earlier requests raised the counter, which is why it was reset before the preflight.
    EXPECT_EQ(laterRuns.load(), 0);

    // 4. Any other method with Origin: the three headers, then the chain (refusal included).
    for (bool withAuth : {true, false}) {
        std::vector<std::pair<std::string, std::string>> h{{"Origin", origin}};
        if (withAuth) h.emplace_back("Authorization", "t");
        auto r4 = Fetch(BuildRequest("GET", "/api/things", h));
        // The refusal made by the later middleware must carry the CORS headers as well. Without
        // them a browser would hide the 401 from the page's script.
        EXPECT_EQ(r4.status, withAuth ? 200 : 401);
        EXPECT_EQ(r4.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r4.Header("Access-Control-Max-Age"), "86400");
        EXPECT_EQ(r4.Header("Access-Control-Expose-Headers"), "Content-Length");
        EXPECT_FALSE(r4.HasHeader("Access-Control-Allow-Credentials"));
        // The list of methods belongs to the preflight answer, and Vary to OPTIONS requests; an
        // ordinary request gets neither.
        EXPECT_FALSE(r4.HasHeader("Access-Control-Allow-Methods"));
        EXPECT_FALSE(r4.HasHeader("Vary"));
    }
}

// ---------------------------------------------------------------- order and groups

TEST_F(Served, RegistrationOrderDecidesWhatRuns) {
    Build([](http::App& app) {
        // Registered before any middleware: reached without it.
        app.Post("/api/open", text("open"));
        auto api = app.Group("/api", {[](http::Ctx& c) -> base::Result<void> {
                                 // Set before the token is checked, so the header is on refused
                                 // answers too and shows whether the middleware ran, whatever it
                                 // decided.
                                 c.Append("X-Trace", "api");
                                 if (c.Get("X-Token") != "ok")
                                     return sendJSON(c, 401, R"({"message":"Missing token","success":false})");
                                 return c.Next();
                             }});
        api.Get("/known", text("known"));
        // Registered on the application and not through the group, yet guarded: the group's prefix
        // is compared as plain text, and "/apiary" begins with "/api". Its table rows expect 401
        // without the token and "bees" with it.
        app.Get("/apiary", text("bees"));
        app.Post("/api/late", text("late"));  // after the middleware: guarded
    });
    Serve();
    const std::vector<std::pair<std::string, std::string>> tok{{"X-Token", "ok"}};
    struct Case {
        std::string name, raw;
        int status;
        std::string body;
        // Whether the group's middleware is expected to have run. It is true even for rows that
        // end in 404 or 405, because the middleware runs on the prefix before it is known that no
        // route matches.
        bool traced;
    } cases[] = {
        {"route ahead of the middleware", BuildRequest("POST", "/api/open"), 200, "open", false},
        {"guarded route, refused", BuildRequest("GET", "/api/known"), 401,
         R"({"message":"Missing token","success":false})", true},
        {"guarded route, let through", BuildRequest("GET", "/api/known", tok), 200, "known", true},
        {"refusal comes before 404", BuildRequest("GET", "/api/nothing"), 401,
         R"({"message":"Missing token","success":false})", true},
        {"404 after the middleware", BuildRequest("GET", "/api/nothing", tok), 404, "Cannot GET /api/nothing", true},
        {"405 after the middleware", BuildRequest("DELETE", "/api/known", tok), 405, "Method Not Allowed", true},
        {"plain prefix: /apiary passes the /api middleware", BuildRequest("GET", "/apiary"), 401,
         R"({"message":"Missing token","success":false})", true},
        {"/apiary with token", BuildRequest("GET", "/APIARY/", tok), 200, "bees", true},
        {"later route is guarded", BuildRequest("POST", "/api/late"), 401,
         R"({"message":"Missing token","success":false})", true},
        {"outside the prefix", BuildRequest("GET", "/ap"), 404, "Cannot GET /ap", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Fetch(c.raw);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // Comparing two booleans checks both directions: the trace must be there when expected and
        // absent when not, as for "/ap", which is shorter than the prefix.
        EXPECT_EQ(res.Header("X-Trace") == "api", c.traced);
    }
}

TEST_F(Served, PerRouteGroupsGiveEachRouteExactlyItsOwnGate) {
    // Each gate appends its name; a gate refuses when the caller's role is not in its list.
    auto gate = [](std::string name, std::vector<std::string> roles) -> http::Handler {
        // Name and roles are copied into the handler, since the parameters of the outer lambda are
        // gone by the time a request comes in.
        return [name, roles](http::Ctx& c) -> base::Result<void> {
            // Appended before the role is checked, so a gate that refuses still leaves its name in
            // the answer.
            c.Append("X-Gate", name);
            for (const auto& r : roles)
                if (c.Get("X-Role") == r) return c.Next();
            // Reached when no role in the list matches, which includes a request without X-Role.
            // Next is not called, so neither later gates nor the route run.
            return sendJSON(c, 403, R"({"message":"Insufficient permissions","success":false})");
        };
    };
    Build([&](http::App& app) {
        auto api = app.Group("/api");
        // Made without PerRoute, so its handler covers the whole /api prefix from here on. The
        // admin routes below are not registered through this group, and still each of their rows
        // begins with "auth".
        auto protectedGroup = api.Group("", {[](http::Ctx& c) {
                                            c.Append("X-Gate", "auth");
                                            return c.Next();
                                        }});
        protectedGroup.Get("/me", text("me"));
        auto admin = api.Group("/admin");
        // Both groups share the prefix /api/admin. PerRoute ties a gate to the routes registered
        // through its group. By prefix, both gates would run for every path under /api/admin, and
        // an operator's POST to /quizzes would be refused by the admin gate.
        auto anyRole = admin.Group("", {gate("staff", {"admin", "operator"})}, http::GroupMode::PerRoute);
        auto adminOnly = admin.Group("", {gate("admin", {"admin"})}, http::GroupMode::PerRoute);
        anyRole.Post("/quizzes", text("create"));
        adminOnly.Put("/quizzes/:id", text("update"));
        // Registered after a route of the other group, and still expected to pass "staff" alone:
        // the group decides, not the order.
        anyRole.Get("/analytics", text("analytics"));
        // A PerRoute sub-group of a PerRoute group stacks both gates.
        auto nested = adminOnly.Group("/deep", {gate("deep", {"admin"})}, http::GroupMode::PerRoute);
        nested.Get("/x", text("deep"));
    });
    Serve();
    struct Case {
        std::string method, path, role;
        int status;
        std::string body;
        // The gates in the order they must run. For an operator's PUT it is auth, then admin: the
        // second one refused, so its name is there although the status is 403.
        std::vector<std::string> gates;
    } cases[] = {
        {"POST", "/api/admin/quizzes", "operator", 200, "create", {"auth", "staff"}},
        {"PUT",
         "/api/admin/quizzes/5",
         "operator",
         403,
         R"({"message":"Insufficient permissions","success":false})",
         {"auth", "admin"}},
        {"PUT", "/api/admin/quizzes/5", "admin", 200, "update", {"auth", "admin"}},
        {"GET", "/api/admin/analytics", "admin", 200, "analytics", {"auth", "staff"}},
        {"GET", "/api/admin/deep/x", "admin", 200, "deep", {"auth", "admin", "deep"}},
        // No route: no gate runs, only the prefix middleware.
        {"GET", "/api/admin/nothing", "admin", 404, "Cannot GET /api/admin/nothing", {"auth"}},
        {"DELETE", "/api/admin/quizzes", "admin", 405, "Method Not Allowed", {"auth"}},
        {"GET", "/api/me", "", 200, "me", {"auth"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " as " + c.role);
        std::vector<std::pair<std::string, std::string>> h;
        // An empty role sends no X-Role header at all, instead of one with an empty value.
        if (!c.role.empty()) h.emplace_back("X-Role", c.role);
        auto res = Fetch(BuildRequest(c.method, c.path, h));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // Headers gives each value of the repeated header, so this checks at once which gates ran,
        // how often and in what order.
        EXPECT_EQ(res.Headers("X-Gate"), c.gates);
    }
}

// ---------------------------------------------------------------- threads and time-outs

TEST_F(Served, SlowHandlerDoesNotStallOtherConnections) {
    std::promise<void> release;
    // A shared_future can be copied, and so can the lambda that holds it; with a plain future the
    // lambda could only be moved.
    std::shared_future<void> released = release.get_future().share();
    Build([&](http::App& app) {
        app.Get("/slow", [released](http::Ctx& c) -> base::Result<void> {
            // The limit keeps a failing run from hanging. If /fast were stuck behind this handler,
            // the test would never get to set_value, and after 20 seconds the handler goes on by
            // itself.
            released.wait_for(std::chrono::seconds(20));
            c.Send("slow", "text/plain");
            return {};
        });
        app.Get("/fast", text("fast"));
    });
    http::Config cfg;
    // With a single I/O thread, a handler run on that thread would stop all other connections. Of
    // the four workers one is blocked, which leaves three for /fast.
    cfg.ioThreads = 1;
    cfg.workerThreads = 4;
    Serve(cfg);

    HttpClient slow(port_);
    // Sent without reading, since the answer cannot come before the release below.
    ASSERT_TRUE(slow.Send(BuildRequest("GET", "/slow")));
    // While /slow blocks its worker, other connections are answered.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/fast").body, "fast");
    // Has to come before the read: the handler waits for it, and the read waits for the handler.
    release.set_value();
    auto s = slow.Read();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "slow");
}

TEST_F(Served, HeaderTimeoutDropsSlowClientWhileOthersAreServed) {
    Build([](http::App& app) { app.Get("/ok", text("ok")); });
    http::Config cfg;
    cfg.headerTimeoutSeconds = 1;
    Serve(cfg);

    // The two clients cover both ways to stall: one sends no byte at all, the other begins a
    // request and stops. Each must be dropped by the same one-second limit.
    HttpClient idleAtStart(port_);  // connects and sends nothing
    HttpClient trickle(port_);      // starts a request and never finishes its headers
    // The text ends after a header line, without the blank line that closes the headers, so the
    // server has to go on waiting for more.
    ASSERT_TRUE(trickle.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/ok").status, 200);
    // Ten seconds for a one-second limit leaves room for a slow machine; the wait ends as soon as
    // the connection closes.
    EXPECT_TRUE(trickle.WaitClosed(10000));
    EXPECT_TRUE(idleAtStart.WaitClosed(10000));
    EXPECT_EQ(Get("/ok").body, "ok");
}

TEST_F(Served, IdleKeepAliveConnectionIsClosed) {
    Build([](http::App& app) { app.Get("/ok", text("ok")); });
    http::Config cfg;
    // Applies between requests. The client first completes one request and then stays silent,
    // unlike the clients of the header time-out test, which never finish one.
    cfg.idleTimeoutSeconds = 1;
    Serve(cfg);
    HttpClient c(port_);
    auto r = c.RoundTrip(BuildRequest("GET", "/ok"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.WaitClosed(10000));
}

TEST_F(Served, ConcurrentClients) {
    Build([](http::App& app) {
        app.Get("/n/:id", [](http::Ctx& c) -> base::Result<void> {
            c.Send(std::string(c.Params("id")), "text/plain");
            return {};
        });
    });
    Serve();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Thread t uses the ids t * 100 to t * 100 + 24, so the last thread has 700 to 724 and no id
    // is used twice. An answer delivered to the wrong connection would therefore carry a different
    // id. The thread takes t by copy because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            HttpClient c(port_);
            for (int i = 0; i < 25; ++i) {
                std::string id = std::to_string(t * 100 + i);
                auto r = c.RoundTrip(BuildRequest("GET", "/n/" + id));
                // A lost or mixed-up answer just leaves the count short, and the single check
                // after the join reports it: 8 threads times 25 requests make 200.
                if (r && r->body == id) ++ok;
            }
        });
    // The threads use ok by reference, so they must be finished before it is read and before it
    // goes out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 200);
}

TEST(Listen, PortInUseAndBadAddress) {
    http::App a, b;
    auto port = a.Start(":0");
    ASSERT_TRUE(port);
    // App a is still listening on this port, so the second Start must return an error instead of a
    // port.
    auto busy = b.Start(":" + std::to_string(*port));
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().message.starts_with("failed to listen: ")) << busy.error().message;
    http::App c;
    // The text after the colon is not a port number. Listen reports this with the same prefix as
    // the port in use, so a caller sees one form of message for both.
    auto bad = c.Listen(":notaport");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("failed to listen: ")) << bad.error().message;
}

TEST(InProcess, TestRunsTheSameDispatcher) {
    http::App app;
    app.Use(http::NewCORS());
    app.Get("/x", text("x"));
    // Start is not called here: the middleware, the route and the frame's own headers all work
    // without a listener.
    auto res = app.Test({"GET", "/x", {{"Origin", "o"}}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "x");
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(res.GetHeader("Date").empty());
    // An unknown method gives the same text as over a socket, although no request line was parsed.
    EXPECT_EQ(app.Test({"BREW", "/x"}).body, "Invalid http method");
    // /x has a GET route alone, yet the answer is 413 and not 405: the size is checked before the
    // method. The body is one byte above the default 4 MiB.
    EXPECT_EQ(app.Test({"POST", "/x", {}, std::string(4 * 1024 * 1024 + 1, 'b')}).status, 413);
}

}  // namespace
