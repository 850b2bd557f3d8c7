// The request logger over real sockets, with standard output redirected
// to a file while requests are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/middleware.h"
#include "platform/metrics/metrics.h"
#include "support/http_client.h"

namespace {

using testsupport::BuildRequest;

// Points fd 1 at a temporary file for its lifetime; Text() reads what was written.
class CapturedStdout {
public:
    // Flushes first, so text already buffered goes to the real output and not into the file.
    CapturedStdout() {
        std::fflush(stdout);
        char name[] = "/tmp/request_log_XXXXXX";
        int fd = ::mkstemp(name);
        // Copied only after mkstemp has replaced the X's with the real name.
        path_ = name;
        saved_ = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~CapturedStdout() {
        Restore();
        ::unlink(path_.c_str());
    }
    // May be called twice: a test calls it before reading the lines, the destructor calls it
    // again, and saved_ at -1 turns the second call into nothing.
    void Restore() {
        if (saved_ < 0) return;
        // Must come before descriptor 1 is switched back, or buffered log text would end up on the
        // real output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    // Opens the file by its path, so it works after Restore as well; the file exists until the
    // destructor unlinks it.
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// time | status | latency (13 wide) | ip | method | path | error
const std::regex kLine(
    R"(^(\d\d):(\d\d):(\d\d) \| (\d{3}) \| ( *)(\S+) \| 127\.0\.0\.1 \| ([A-Z]+) \| (\S*) \| (.*)$)");

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "12.5µs" has 7 bytes but 6
// code points, because µ takes two bytes.
std::size_t CodePoints(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// One log line split up. The error field takes the rest of the line, so an outcome appended after
// the error would show up in it.
struct Parsed {
    int status;
    std::string method, path, error;
};

// Returns a value, so it can use only EXPECT, not ASSERT; a line of the wrong shape is reported
// and parsing stops there.
Parsed parse(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << "bad line: " << line;
    // The empty result has status 0, so the caller's comparison fails too.
    if (m.empty()) return {};
    EXPECT_LT(std::stoi(m[1]), 24);
    // Padding and value are measured together: "12.5µs" needs seven spaces in front to fill the 13
    // columns.
    EXPECT_EQ(CodePoints(m[5].str() + m[6].str()), 13u) << line;  // right-aligned in 13
    EXPECT_TRUE(std::regex_match(m[6].str(), std::regex(R"([0-9.]+(ns|µs|ms|s))"))) << line;
    return {std::stoi(m[4]), m[7], m[8], m[9]};
}

TEST(RequestLog, OneLinePerRequestWithFinalStatus) {
    CapturedStdout out;
    {
        // The app lives in an inner block, so it is stopped and destroyed before the lines are
        // read.
        http::App app;
        // Registered before the logger and answering without Next, so the request never gets as
        // far as the logger.
        app.Get("/swagger/*", [](http::Ctx& c) -> base::Result<void> {
            c.Send("doc", "text/plain");
            return {};
        });
        app.Use(http::NewRequestLogger());
        app.Get("/ok", [](http::Ctx& c) -> base::Result<void> {
            c.Status(201).Send("ok", "text/plain");
            return {};
        });
        app.Get("/teapot",
                [](http::Ctx&) -> base::Result<void> { return base::Fail(http::StatusError(418, "short and stout")); });
        // An error that carries no status is answered with 500.
        app.Get("/plain", [](http::Ctx&) -> base::Result<void> { return base::Fail("broken"); });
        auto port = app.Start(":0");
        ASSERT_TRUE(port);

        struct Case {
            std::string raw;
            int status;
            std::string body;
        } cases[] = {
            {BuildRequest("GET", "/ok?secret=1"), 201, "ok"},
            {BuildRequest("GET", "/teapot"), 418, "short and stout"},
            {BuildRequest("GET", "/plain"), 500, "broken"},
            {BuildRequest("POST", "/Missing/<x>"), 404, "Cannot POST /Missing/&lt;x&gt;"},
            {BuildRequest("GET", "/swagger/index.html"), 200, "doc"},  // ahead of the logger: not logged
        };
        for (const auto& c : cases) {
            auto res = testsupport::Fetch(*port, c.raw);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(res->body, c.body);
        }
        app.Stop();
    }
    out.Restore();
    auto lines = out.Lines();
    // Five requests, four lines: the swagger one is missing.
    ASSERT_EQ(lines.size(), 4u);
    struct Want {
        int status;
        const char *method, *path, *error;
    } want[] = {
        {201, "GET", "/ok", "-"},
        {418, "GET", "/teapot", "short and stout"},
        {500, "GET", "/plain", "broken"},
        {404, "POST", "/Missing/<x>", "Cannot POST /Missing/&lt;x&gt;"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Parsed p = parse(lines[i]);
        EXPECT_EQ(p.status, want[i].status) << lines[i];
        EXPECT_EQ(p.method, want[i].method) << lines[i];
        EXPECT_EQ(p.path, want[i].path) << lines[i];
        EXPECT_EQ(p.error, want[i].error) << lines[i];
    }
}

// The code that decided an answer classifies it: a refusal answered 500
// stays a refusal in the request log and the request counter; an answer
// nobody classified goes by its status.
TEST(RequestLog, ClassifiedAnswersCarryTheirOutcome) {
    CapturedStdout out;
    metrics::Registry registry;
    std::string exposition;
    {
        http::App app;
        app.Use(http::NewRequestLogger());
        // Makes a handler that holds copies of both values, since it runs long after this lambda
        // has returned.
        auto answer = [](int status, http::Outcome outcome) {
            return [status, outcome](http::Ctx& c) -> base::Result<void> {
                c.SetOutcome(outcome);
                c.Status(status).Send("x", "text/plain");
                return {};
            };
        };
        // Both outcomes contradict the status. Going by status alone, a 500 counts as failed and a
        // 404 as refused, as /plain and /nothing show.
        app.Get("/refused", answer(500, http::Outcome::Refused));
        app.Get("/failed", answer(404, http::Outcome::Failed));
        app.Get("/plain", [](http::Ctx& c) -> base::Result<void> {
            c.Status(500).Send("x", "text/plain");
            return {};
        });
        app.RegisterMetrics(registry);
        auto port = app.Start(":0");
        ASSERT_TRUE(port);
        for (const char* path : {"/refused", "/failed", "/plain", "/nothing"})
            ASSERT_TRUE(testsupport::Fetch(*port, BuildRequest("GET", path)));
        // Taken as text while the app is alive; it is checked after the app has gone.
        exposition = registry.Expose();
        app.Stop();
    }
    out.Restore();
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // A classified answer gets its outcome as an extra last field, while the error column stays
    // "-".
    EXPECT_TRUE(lines[0].ends_with(" | GET | /refused | - | refused")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" | GET | /failed | - | failed")) << lines[1];
    // Without a classification the line ends at the error column, although the counter below still
    // files the 500 under failed.
    EXPECT_TRUE(lines[2].ends_with(" | GET | /plain | -")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with(" | GET | /nothing | Cannot GET /nothing")) << lines[3];
    // Searched with a newline on both sides, so a series must fill its whole line and a count of 1
    // cannot match the start of 10.
    for (const char* series : {
             R"(http_requests_total{method="GET",route="/refused",status="500",outcome="refused"} 1)",
             R"(http_requests_total{method="GET",route="/failed",status="404",outcome="failed"} 1)",
             R"(http_requests_total{method="GET",route="/plain",status="500",outcome="failed"} 1)",
             R"(http_requests_total{method="GET",route="unmatched",status="404",outcome="refused"} 1)",
         })
        EXPECT_NE(exposition.find(std::string("\n") + series + "\n"), std::string::npos) << series << "\n"
                                                                                         << exposition;
}

TEST(RequestLog, ConcurrentLinesNeverInterleave) {
    CapturedStdout out;
    // 8 * 40 = 320 requests in all.
    constexpr int kThreads = 8, kEach = 40;
    {
        http::App app;
        app.Use(http::NewRequestLogger());
        app.Get("/n/:id", [](http::Ctx& c) -> base::Result<void> {
            c.Send(std::string(c.Params("id")), "text/plain");
            return {};
        });
        auto port = app.Start(":0");
        ASSERT_TRUE(port);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                testsupport::HttpClient c(*port);
                // Ids are unique across threads because i stays below 1000: thread 3 asks for 3000
                // to 3039.
                for (int i = 0; i < kEach; ++i) c.RoundTrip(BuildRequest("GET", "/n/" + std::to_string(t * 1000 + i)));
            });
        for (auto& th : threads) th.join();
        app.Stop();
    }
    out.Restore();
    auto lines = out.Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> paths;
    for (const auto& l : lines) {
        Parsed p = parse(l);
        EXPECT_EQ(p.status, 200);
        paths.insert(p.path);
    }
    // Together with the line count this shows that each request was logged exactly once; a lost
    // line made up for by a doubled one would leave fewer than 320 paths.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
