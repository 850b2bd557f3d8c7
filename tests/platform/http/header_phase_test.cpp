// What the frame decides on a request's headers, over real sockets: header
// checks before the body (a refusal answered without reading it, the
// connection closed after), the route resolved once and handed to the
// chain, answers written in pieces, the lame duck's "Connection: close",
// and idle connections closed oldest first near the connection cap.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/http/http.h"
#include "support/http_client.h"

namespace {

using testsupport::BuildRequest;
using testsupport::HttpClient;

// A refusal or a pass on the header "X-Key", counting its runs.
struct KeyCheck {
    // The check runs on the server's threads while the test thread reads the count, hence an
    // atomic.
    std::atomic<int> runs{0};
    // The returned handler captures this object's address, so the KeyCheck must outlive the app
    // that holds the handler.
    http::Handler Handler() {
        return http::HeaderCheck([this](http::Ctx& c) -> http::Result<void> {
            ++runs;
            if (c.Get("X-Key") == "wrong") return http::Result<void>(std::unexpected(http::StatusError(401, "bad key")));
            // A missing key is refused without an error: the handler answers itself, reports
            // success and does not call Next. Both ways of refusing have to end the request before
            // its body.
            if (c.Get("X-Key").empty()) {
                c.Status(401).Send("no key", "text/plain");
                return {};
            }
            // Stored as a std::string because the upload handler asks for exactly that type; under
            // another type the value would read as absent.
            c.SetLocals("key", std::string(c.Get("X-Key")));
            return c.Next();
        });
    }
};

// Each test calls Start itself, so it can pass its own Config first; until then app_ is null and
// nothing listens.
class HeaderPhase : public ::testing::Test {
protected:
    // ASSERT_TRUE works only in a function returning void, so the bound port is left in port_
    // instead of being returned.
    void Start(http::Config cfg = {}) {
        app_ = std::make_unique<http::App>(cfg);
        // A wrapping middleware before the check: its header is on every answer.
        app_->Use([](http::Ctx& c) -> http::Result<void> {
            // Set before Next, so the header is already there when a later handler refuses or no
            // route matches.
            c.Set("X-Wrapped", "1");
            return c.Next();
        });
        // The check covers only paths under /api; /open and unknown paths such as /elsewhere are
        // decided without it.
        auto api = app_->Group("/api", {check_.Handler()});
        // The answer packs three facts into one line: the body's size, the key left by the check
        // ("-" if none) and 1 when the resolved route has a nonzero id.
        api.Post("/upload", http::Suspending([this](http::Ctx& c) -> http::Result<void> {
                     ++bodyRuns_;
                     const auto* key = c.LocalsAs<std::string>("key");
                     c.Send(std::to_string(c.Body().size()) + " " + (key ? *key : "-") + " " +
                                std::to_string(c.Route().routeId != 0),
                            "text/plain");
                     return {};
                 }));
        api.Get("/list", http::NonBlocking([](http::Ctx& c) -> http::Result<void> {
                    // The piece writer's call operator is const, so it counts down through a
                    // pointer; the shared ownership keeps the counter alive for as long as a copy
                    // of the writer exists.
                    auto left = std::make_shared<int>(50);
                    c.SendPieces(
                        [left](std::string& out) {
                            out += "piece" + std::to_string(*left) + std::string(1000, '.') + "\n";
                            // True asks for another call. The counter goes from 50 to 49 after the
                            // first piece and reaches 0 on the fiftieth call, which still appends
                            // its piece while returning false.
                            return --*left > 0;
                        },
                        "text/plain");
                    return {};
                }));
        app_->Get("/open", http::NonBlocking([](http::Ctx& c) -> http::Result<void> {
                      c.Send("open", "text/plain");
                      return {};
                  }));
        // Port 0 lets the system pick a free port; the result carries the real one.
        auto port = app_->Start("127.0.0.1:0");
        ASSERT_TRUE(port) << port.error().message;
        port_ = *port;
    }
    void TearDown() override {
        // A test skipped before Start leaves app_ null.
        if (app_) app_->Stop();
    }
    // Builds only the head: the length is announced, but adding that many bytes, or none, is left
    // to the caller.
    static std::string Head(const std::string& target, std::size_t length, const std::string& key) {
        std::string h = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
        // An empty key leaves the header out altogether, which is how the "no key" refusal is
        // reached.
        if (!key.empty()) h += "X-Key: " + key + "\r\n";
        return h + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // Declared before app_, and so destroyed after it: the handlers inside the app point to check_
    // and bodyRuns_.
    KeyCheck check_;
    std::atomic<int> bodyRuns_{0};
    std::unique_ptr<http::App> app_;
    unsigned short port_ = 0;
};

TEST_F(HeaderPhase, RefusalsAreAnsweredWithoutTheBodyAndClose) {
    Start();
    struct Case {
        const char* name;
        std::string key, target;
        int status;
        std::string body;
    } cases[] = {
        {"an answer without Next", "", "/api/upload", 401, "no key"},
        {"an error", "wrong", "/api/upload", 401, "bad key"},
        {"no route takes the path", "good", "/elsewhere", 404, "Cannot POST /elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal ends the connection, so every case needs one of its own.
        HttpClient h(port_);
        // A megabyte announced, none of it sent: the answer comes anyway.
        ASSERT_TRUE(h.Send(Head(c.target, 1 << 20, c.key)));
        auto res = h.Read(false, 5000);
        ASSERT_TRUE(res) << "the answer waited for the body";
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->Header("X-Wrapped"), "1") << "the walk around the check did not run";
        EXPECT_EQ(res->Header("Connection"), "close");
        EXPECT_TRUE(h.WaitClosed(5000));
    }
    // Counted over all three cases: no refusal let the upload handler start.
    EXPECT_EQ(bodyRuns_.load(), 0);
}

TEST_F(HeaderPhase, APassedCheckRunsOnceAndKeepsItsValues) {
    Start();
    // All three requests share one connection, so closing it after an answer would make the next
    // round trip fail.
    HttpClient h(port_);
    for (int i = 0; i < 3; ++i) {
        auto res = h.RoundTrip(Head("/api/upload", 5, "good") + "hello");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Five bytes of "hello", the key stored by the check, and a resolved route.
        EXPECT_EQ(res->body, "5 good 1");
        EXPECT_FALSE(res->HasHeader("Connection")) << "a request that went on keeps its connection";
    }
    // Three requests, three runs: the check is not repeated when the chain goes on to the handler
    // that needs the body.
    EXPECT_EQ(check_.runs.load(), 3);
    // In-process the same.
    auto t = app_->Test({"POST", "/api/upload", {{"X-Key", "k"}}, "abc"});
    EXPECT_EQ(t.body, "3 k 1");
    EXPECT_EQ(check_.runs.load(), 4);
}

TEST_F(HeaderPhase, AnswersInPiecesAreChunkedAndWhole) {
    Start();
    std::string want;
    // The same countdown as in the handler. Pieces 50 to 10 have 1008 bytes and pieces 9 to 1 have
    // 1007, so the whole is 41 * 1008 + 9 * 1007 = 50391 bytes.
    for (int left = 50; left > 0; --left) want += "piece" + std::to_string(left) + std::string(1000, '.') + "\n";
    HttpClient h(port_);
    auto res = h.RoundTrip("GET /api/list HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res->HasHeader("Content-Length"));
    EXPECT_EQ(res->body, want);
    // The connection goes on after the last chunk.
    auto again = h.RoundTrip("GET /open HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "open");
    // HEAD and HTTP/1.0 get the length of the whole.
    auto head = h.RoundTrip("HEAD /api/list HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n", true);
    ASSERT_TRUE(head);
    // The length has to be that of all the pieces together, 50391, although no body follows.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
    auto old = testsupport::Fetch(port_, "GET /api/list HTTP/1.0\r\nX-Key: k\r\n\r\n");
    ASSERT_TRUE(old);
    // HTTP/1.0 knows no chunked coding, so the pieces must arrive without chunk framing.
    EXPECT_EQ(old->body, want);
    EXPECT_EQ(app_->Test({"GET", "/api/list", {{"X-Key", "k"}}}).body, want);
}

TEST_F(HeaderPhase, LameDuckClosesEveryAnswerWhileStillAccepting) {
    Start();
    HttpClient h(port_);
    auto before = h.RoundTrip(BuildRequest("GET", "/open"));
    ASSERT_TRUE(before);
    // The baseline: without it, the "close" seen below could not be put down to LameDuck.
    EXPECT_FALSE(before->HasHeader("Connection"));
    app_->LameDuck();
    // The connection opened earlier still gets one full answer, and that answer announces its end.
    auto during = h.RoundTrip(BuildRequest("GET", "/open"));
    ASSERT_TRUE(during);
    EXPECT_EQ(during->Header("Connection"), "close");
    EXPECT_TRUE(h.WaitClosed(5000));
    auto fresh = testsupport::Fetch(port_, BuildRequest("GET", "/open"));
    ASSERT_TRUE(fresh) << "the listener stopped accepting";
    EXPECT_EQ(fresh->body, "open");
    EXPECT_EQ(fresh->Header("Connection"), "close");
}

// Looks at the socket without waiting or consuming anything: the poll has no timeout and MSG_PEEK
// leaves a pending byte in place. No event counts as still open.
bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char ch;
    ssize_t n = ::recv(fd, &ch, 1, MSG_DONTWAIT | MSG_PEEK);
    // Zero bytes is an orderly close; an error other than "would block", such as a reset, also
    // means the connection is gone.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(HeaderPhase, IdleConnectionsAreClosedOldestFirstNearTheCap) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Client and server share this process: 120 client sockets and up to 64 accepted ones make 184
    // descriptors, which a limit of 200 still holds. An unlimited value would make the subtraction
    // below meaningless.
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur < 200) GTEST_SKIP() << "descriptor limit unsuitable";
    http::Config cfg;
    cfg.ioThreads = 2;
    // With a limit of 1024, for example, 960 are reserved and 64 remain.
    cfg.reservedDescriptors = static_cast<std::size_t>(lim.rlim_cur) - 64;  // a cap of 64 connections
    Start(cfg);
    std::vector<std::unique_ptr<HttpClient>> idle;
    // Opened one after another and kept in order, so the index is the age. Each must be served
    // even past the cap, which works only if older idle ones make room.
    for (int i = 0; i < 120; ++i) {
        auto c = std::make_unique<HttpClient>(port_);
        ASSERT_TRUE(c->RoundTrip(BuildRequest("GET", "/open"))) << "connection " << i << " was not served";
        idle.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int open = 0, oldestOpen = 0;
    for (int i = 0; i < 120; ++i) {
        bool up = !PeerClosed(idle[static_cast<std::size_t>(i)]->fd());
        open += up;
        // At least 56 of the 120 must go under a cap of 64; looking at the first 40 leaves a
        // margin of 16.
        if (i < 40) oldestOpen += up;
    }
    EXPECT_LE(open, 64);
    EXPECT_EQ(oldestOpen, 0);
    EXPECT_FALSE(PeerClosed(idle.back()->fd())) << "the newest connection was closed";
    EXPECT_TRUE(testsupport::Fetch(port_, BuildRequest("GET", "/open")));
}

// With a cap per client address, connections beyond it are closed on
// accept while the ones within it are served.
TEST_F(HeaderPhase, ConnectionsPerAddressAreCappedWhenAsked) {
    http::Config cfg;
    cfg.maxConnectionsPerIP = 3;
    Start(cfg);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<HttpClient>(port_));
        // A finished round trip shows that the connection was accepted before the next one is
        // opened.
        ASSERT_TRUE(held.back()->RoundTrip(BuildRequest("GET", "/open"))) << i;
    }
    HttpClient over(port_);
    // No request is sent here, so the close cannot be the end of an answer.
    EXPECT_TRUE(over.WaitClosed(5000)) << "a fourth connection from the address was kept";
    held.pop_back();  // one goes: room for another
    // The server has to notice the closed socket before the address has room again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto again = testsupport::Fetch(port_, BuildRequest("GET", "/open"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "open");
}

}  // namespace
