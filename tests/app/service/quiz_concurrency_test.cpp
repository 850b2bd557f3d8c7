// Overlapping submissions by one user to one quiz, from many threads of one
// process and from two processes with pools of their own: the repeat rule
// must hold as if the submissions came one after another.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "support/db.h"
#include "support/records.h"

namespace {

using testsupport::Balance;
using testsupport::Int;
using testsupport::Opt;

constexpr int kSubmissions = 24;
constexpr std::int64_t kUser = 7'000'000'000;

struct Outcome {
    int stored = 0;
    int completed = 0;  // "quiz has already been completed"
    int cooldown = 0;   // "quiz is on cooldown, please try again later"
    int other = 0;
};

// Runs `n` submissions at once on one stack; counts the outcomes.
Outcome submitAtOnce(testsupport::Stack& s, const models::Quiz& quiz, int n) {
    std::atomic<int> stored{0}, completed{0}, cooldown{0}, other{0};
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            models::SubmissionRequest sub;
            sub.Answers = std::vector<models::UserAnswer>{{(*quiz.Questions)[0].ID, std::vector<std::int64_t>{1}}};
            start.arrive_and_wait();
            auto r = s.quizService->SubmitQuiz(base::Context{}, kUser, quiz.ID, sub);
            if (r) ++stored;
            else if (r.error().message == "quiz has already been completed") ++completed;
            else if (r.error().message == "quiz is on cooldown, please try again later") ++cooldown;
            else ++other;
        });
    for (auto& t : threads) t.join();
    return Outcome{stored.load(), completed.load(), cooldown.load(), other.load()};
}

// The same, split over two processes with pools of their own. The children
// are forked before this process opens any pool of its own for them and wait
// on a pipe so that both start together.
Outcome submitFromTwoProcesses(const std::string& url, const models::Quiz& quiz) {
    int go[2];
    if (pipe(go) != 0) throw std::runtime_error("pipe");
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < 2; ++p) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(out[0]);
            Outcome o;
            try {
                auto s = testsupport::Open(url);
                char c;
                (void)!read(go[0], &c, 1);  // returns at EOF, when the parent closes its end
                o = submitAtOnce(s, quiz, kSubmissions / 2);
            } catch (...) {
                o.other = -1;
            }
            (void)!write(out[1], &o, sizeof o);
            _exit(0);
        }
        close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    close(go[0]);
    close(go[1]);  // both children start now
    Outcome total;
    for (auto [pid, fd] : children) {
        Outcome o;
        if (read(fd, &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o.other = -1000;
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        total.stored += o.stored;
        total.completed += o.completed;
        total.cooldown += o.cooldown;
        total.other += o.other;
    }
    return total;
}

class QuizConcurrencyTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        s = testsupport::Open(testsupport::FreshDatabase());
        testsupport::AddUser(*s.db, kUser, 1);
    }
    Outcome run(const models::Quiz& quiz) {
        return GetParam() ? submitFromTwoProcesses(s.url, quiz) : submitAtOnce(s, quiz, kSubmissions);
    }
    std::int64_t attempts() { return Int(*s.db, "SELECT count(*) FROM quiz_attempts"); }
    testsupport::Stack s;
};

TEST_P(QuizConcurrencyTest, NonRepeatableQuizStoresExactlyOneAttempt) {
    auto quiz = testsupport::MakeQuiz(s, 10, false, std::nullopt, {{Opt(1, true)}});
    Outcome o = run(quiz);
    EXPECT_EQ(o.stored, 1);
    EXPECT_EQ(o.completed, kSubmissions - 1);
    EXPECT_EQ(o.other, 0);
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(Balance(*s.db, kUser), 1 + 10);
}

TEST_P(QuizConcurrencyTest, CooldownStoresExactlyOneAttemptPerWindow) {
    auto quiz = testsupport::MakeQuiz(s, 10, true, 24, {{Opt(1, true)}});
    Outcome o = run(quiz);
    EXPECT_EQ(o.stored, 1);
    EXPECT_EQ(o.cooldown, kSubmissions - 1);
    EXPECT_EQ(o.other, 0);
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(Balance(*s.db, kUser), 1 + 10);
}

TEST_P(QuizConcurrencyTest, RepeatableQuizStoresAndCreditsEverySubmission) {
    auto quiz = testsupport::MakeQuiz(s, 10, true, std::nullopt, {{Opt(1, true)}});
    Outcome o = run(quiz);
    EXPECT_EQ(o.stored, kSubmissions);
    EXPECT_EQ(o.other, 0);
    EXPECT_EQ(attempts(), kSubmissions);
    EXPECT_EQ(Balance(*s.db, kUser), 1 + 10 * kSubmissions);
}

INSTANTIATE_TEST_SUITE_P(Processes, QuizConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TwoProcesses" : "OneProcess"; });

}  // namespace
