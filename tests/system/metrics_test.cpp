// The metrics listener of the real server binary: its exposition passes
// `promtool check metrics`, counts requests under their route patterns (a
// scanner's paths all under "unmatched"), stays off the public port, and a
// real Prometheus server scrapes it.
#include <gtest/gtest.h>

#include <regex>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/db.h"
#include "support/process.h"
#include "support/server.h"

namespace {

using namespace testsupport;

// The seeding SQL spells the same id out as a literal, so the two must change together.
constexpr std::int64_t kUser = 6301;

// The new database gives its only quiz id 1, which is why the tests ask for /api/quizzes/1 and can
// count on 999 not existing.
std::string SeededDatabase() {
    std::string db = testsupport::FreshDatabase();
    testsupport::ExecSQL(
        db,
        "INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES"
        " (6301, 'u', 'User', 0);"
        "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true);");
    return db;
}

std::optional<testsupport::HttpResponse> Get(unsigned short port, const std::string& target) {
    testsupport::HttpClient c(port);
    return c.RoundTrip(testsupport::BuildRequest("GET", target), false, 10000);
}

// The value of the sample written exactly as `series` (name and labels), or -1.
double SampleValue(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    // The space after `series` makes the match exact: a bare name does not match a sample that
    // carries labels, and labels must come in the order the server writes them. HELP and TYPE
    // lines begin with '#', so they never match.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
    // Samples checked here are not negative, so -1 can only mean a missing series. An
    // EXPECT_GE(..., 0) below therefore tests that the gauge is present.
    return -1;
}

// Runs a command with `input` on its standard input; its exit status and output.
std::pair<int, std::string> Pipe(const std::string& cmd, const std::string& input, const fs::path& dir) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell command reads it.
    std::ofstream(dir / "input") << input;
    std::string out = (dir / "output").string();
    int status = Shell(cmd + " < " + (dir / "input").string() + " > " + out + " 2>&1");
    return {status, ReadFile(out)};
}

// Keeps ASCII letters, digits, '_', '-' and '.', and turns other bytes into %XX, so '{' becomes
// %7B and '"' becomes %22. The loop variable is unsigned because std::isalnum is undefined for
// negative values.
std::string PercentEncode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A new server process and database for each test, so the request counters start from zero and can
// be compared with exact numbers.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = SeededDatabase();
        // Picked before the server is constructed, because the port reaches it through its
        // environment.
        metricsPort_ = FreePort();
        server_.emplace(db_, testsupport::RedisURL(),
                        Env{{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}});
        ASSERT_TRUE(server_->Start());
    }
    std::string db_;
    unsigned short metricsPort_ = 0;
    std::optional<Server> server_;
};

TEST_F(Metrics, ExpositionPassesPromtoolAndCountsByRoutePattern) {
    const auto port = server_->port();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Call(port, "GET", "/api/quizzes/1", kUser).status, 200);
    ASSERT_EQ(Call(port, "GET", "/api/quizzes/999", kUser).status, 404);
    ASSERT_EQ(Call(port, "GET", "/API/Quizzes/1/", kUser).status, 200);  // the same route, however written
    ASSERT_EQ(Call(port, "GET", "/healthz", 0).status, 200);
    ASSERT_EQ(Call(port, "GET", "/api/quizzes", 0).status, 401);  // refused before the route: still its pattern
    ASSERT_EQ(Call(port, "POST", "/api/quizzes/1/submit", kUser, R"({"answers":[]})").status, 500);  // no questions
    for (int i = 0; i < 30; ++i) Call(port, "GET", "/scan/wp-admin-" + std::to_string(i) + ".php", 0);

    auto m = Get(metricsPort_, "/metrics");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    EXPECT_TRUE(m->Header("Content-Type").starts_with("text/plain; version=0.0.4")) << m->Header("Content-Type");
    const std::string& text = m->body;

    TempDir tmp("metrics_check");
    auto [status, out] = Pipe("promtool check metrics", text, tmp.path());
    EXPECT_EQ(status, 0) << out << "\n" << text;

    EXPECT_EQ(
        SampleValue(text, R"(http_requests_total{method="GET",route="/api/quizzes/:id",status="200",outcome="ok"})"), 3)
        << text;
    EXPECT_EQ(SampleValue(
                  text, R"(http_requests_total{method="GET",route="/api/quizzes/:id",status="404",outcome="refused"})"),
              1);
    EXPECT_EQ(SampleValue(text,
                          R"(http_requests_total{method="GET",route="/api/quizzes",status="401",outcome="refused"})"),
              1);
    EXPECT_EQ(SampleValue(text, R"(http_requests_total{method="GET",route="/healthz",status="200",outcome="ok"})"), 1);
    EXPECT_EQ(
        SampleValue(text, R"(http_requests_total{method="GET",route="unmatched",status="404",outcome="refused"})"), 30);
    // The contract answers this refusal 500; it counts as refused, not failed.
    EXPECT_EQ(
        SampleValue(
            text,
            R"(http_requests_total{method="POST",route="/api/quizzes/:id/submit",status="500",outcome="refused"})"),
        1)
        << text;
    EXPECT_EQ(text.find("wp-admin"), std::string::npos) << "a raw path became a label";
    EXPECT_EQ(SampleValue(text, R"(http_request_duration_seconds_count{method="GET",route="/api/quizzes/:id"})"), 4);
    EXPECT_GE(SampleValue(text, "http_requests_in_flight"), 0);
    EXPECT_GE(SampleValue(text, "http_connections_open"), 0);
    EXPECT_GE(SampleValue(text, R"(db_pool_connections{state="idle"})"), 1);
    EXPECT_GE(SampleValue(text, R"(db_pool_connections{state="in_use"})"), 0);
    EXPECT_GE(SampleValue(text, "db_pool_wait_seconds_count"), 4);
    EXPECT_EQ(SampleValue(text, "db_errors_total"), 0);
    EXPECT_GE(SampleValue(text, R"(redis_commands_total{result="ok"})"), 1);
    EXPECT_GT(SampleValue(text, "process_resident_memory_bytes"), 1 << 20);
    EXPECT_GT(SampleValue(text, "process_open_fds"), 3);
    double start = SampleValue(text, "process_start_time_seconds");
    EXPECT_NEAR(start, static_cast<double>(std::time(nullptr)), 600);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(quiz_server_build_info\{version="\d+\.\d+\.\d+"\} 1)"))) << text;

    // Not on the public port.
    auto pub = Get(port, "/metrics");
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->status, 404);
}

TEST_F(Metrics, PrometheusScrapesTheListener) {
    ASSERT_EQ(Call(server_->port(), "GET", "/api/quizzes/1", kUser).status, 200);
    TempDir dir("metrics_prometheus");
    // The timeout is set along with the interval because Prometheus rejects a scrape timeout
    // longer than the interval, and its default timeout is longer than one second.
    std::ofstream(dir.path() / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                    "scrape_configs:\n  - job_name: quiz\n    static_configs:\n"
                                                    "      - targets: ['127.0.0.1:"
                                                 << metricsPort_ << "']\n";
    const unsigned short promPort = FreePort();
    Child prom;
    prom.Spawn({"/usr/bin/prometheus", "--config.file=" + (dir.path() / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir.path() / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               Env{}, dir.path());

    auto until = Clock::now() + std::chrono::seconds(60);
    std::string targets, query;
    bool up = false, found = false;
    // The selector leaves out the method label, so it matches whatever the method is. Its braces,
    // quotes and slashes have to be encoded to fit in a query string.
    const std::string q = PercentEncode(R"(http_requests_total{route="/api/quizzes/:id",status="200"})");
    // The two conditions may come true in different rounds. At the deadline the loop just ends,
    // and the checks after it print the last bodies received.
    while (Clock::now() < until && !(up && found)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // If Prometheus exits, for example over its configuration, the test stops here with its
        // stderr instead of polling for the full minute.
        ASSERT_TRUE(prom.Running()) << ReadFile(dir.path() / "stderr");
        // No answer, or a status other than 200, is normal while Prometheus starts up; the next
        // round tries again.
        if (auto r = Get(promPort, "/api/v1/targets"); r && r->status == 200) {
            targets = r->body;
            up = targets.find("\"health\":\"up\"") != std::string::npos;
        }
        if (auto r = Get(promPort, "/api/v1/query?query=" + q); r && r->status == 200) {
            query = r->body;
            boost::system::error_code ec;
            auto v = boost::json::parse(query, ec);
            // A query made before the first scrape succeeds with an empty result, so success alone
            // is not enough. Testing `ec` first keeps at() away from a failed parse.
            found = !ec && v.at("status") == "success" && !v.at("data").at("result").as_array().empty();
        }
    }
    EXPECT_TRUE(up) << targets;
    EXPECT_TRUE(found) << query;
}

}  // namespace
