// Oversized submissions against the real server binary: bodies of 1.4
// million empty answers (4 MiB, the server's whole body limit) sent at once,
// first alone, then while the quizzes table is locked (a slow database).
// Every one is refused, the process's memory stays within a generous bound
// and the figures are printed; a player's request is answered meanwhile.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/db.h"
#include "support/server.h"

namespace {

using namespace testsupport;

constexpr std::int64_t kPlayer = 8301;

// The process's resident set in MiB (VmRSS of /proc/<pid>/status), 0 when unknown.
double RssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Samples the resident set every 10 ms until stopped; the highest value seen.
class PeakSampler {
public:
    explicit PeakSampler(int pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            double now = RssMiB(pid_);
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    double Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }
    ~PeakSampler() { Stop(); }

private:
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

// {"answers":[{},{},...]} just within 4 MiB.
std::string EmptyAnswers() {
    std::string body = R"({"answers":[{})";
    while (body.size() + 5 < 4 * 1024 * 1024) body += ",{}";
    return body + "]}";
}

struct Outcome {
    std::vector<Answer> answers;
    double peakMiB = 0;
    double slowestMs = 0;
};

// `n` submissions at once, each on its own connection.
Outcome SubmitAtOnce(const Server& server, int n, const std::string& raw) {
    Outcome out;
    out.answers.resize(static_cast<std::size_t>(n));
    PeakSampler peak(server.Pid());
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            HttpClient c(server.port(), server.host());
            out.answers[static_cast<std::size_t>(i)] = Exchange(c, raw, 60000);
        });
    for (auto& t : ts) t.join();
    out.peakMiB = peak.Stop();
    for (const auto& a : out.answers) out.slowestMs = std::max(out.slowestMs, a.millis);
    return out;
}

// Refused as a request out of proportion to any quiz: 400 with the usual
// message, or 413 where the route's body limit already stops it.
void ExpectRefused(const Outcome& o, const char* phase) {
    for (const auto& a : o.answers) {
        EXPECT_TRUE(a.status == 400 || a.status == 413) << phase << ": " << Describe(a);
        if (a.status == 400) EXPECT_EQ(a.Message(), "submission has more answers than the quiz has questions") << phase;
    }
}

TEST(SubmissionMemory, OversizedSubmissionsAreRefusedWithinBoundedMemory) {
    std::string db = FreshDatabase();
    ExecSQL(db,
            "INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (8301, 'P', 0);"
            "INSERT INTO quizzes (title, reward_stars, has_timer, can_repeat) VALUES ('Q', 10, false, true);"
            "INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES (1, 'q', 'single', "
            "'[{\"id\":1,\"text\":\"a\",\"is_correct\":true},{\"id\":2,\"text\":\"b\",\"is_correct\":false}]', 0)");
    Server server(db, RedisURL());
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Call(server.port(), "GET", "/api/me", kPlayer).status, 200);
    const std::string raw = BuildCall("POST", "/api/quizzes/1/submit", kPlayer, EmptyAnswers());
    const double idle = RssMiB(server.Pid());

    constexpr int kAlone = 16, kLocked = 40;
    Outcome alone = SubmitAtOnce(server, kAlone, raw);
    ExpectRefused(alone, "alone");

    // The quiz read would wait for the lock; the refusal does not need it.
    PGconn* locker = PQconnectdb(db.c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN; LOCK TABLE quizzes IN ACCESS EXCLUSIVE MODE"));
    Outcome locked = SubmitAtOnce(server, kLocked, raw);
    Answer player = Call(server.port(), "GET", "/api/me", kPlayer, {}, 30000);
    PQclear(PQexec(locker, "ROLLBACK"));
    PQfinish(locker);
    ExpectRefused(locked, "quizzes locked");
    EXPECT_EQ(player.status, 200) << Describe(player);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = RssMiB(server.Pid());

    std::cout << "RSS idle " << idle << " MiB; " << kAlone << " submissions of 1.4 million answers at once: peak "
              << alone.peakMiB << " MiB, slowest answer " << alone.slowestMs << " ms; " << kLocked
              << " with the quizzes table locked: peak " << locked.peakMiB << " MiB, slowest answer "
              << locked.slowestMs << " ms; 2 s later " << after << " MiB\n";
    // Generous bounds (a sanitizer build, shared machine): each request may
    // hold its 4 MiB body a few times over, never the tens of megabytes a
    // fully decoded body takes.
    EXPECT_LT(alone.peakMiB - idle, 400) << "16 bodies of 4 MiB";
    EXPECT_LT(locked.peakMiB - idle, 800) << "40 bodies of 4 MiB";
}

}  // namespace
