// App::Dispatch runs a request where the server runs one read from the wire:
// each chain on the thread its marks choose, on the application's own
// threads; and a chain that blocks its I/O thread shows as requests left
// without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/coro/coro.h"
#include "platform/http/http.h"

namespace {

using namespace std::chrono_literals;

// Answers where it ran: "coroutine" or "plain", and the thread.
http::Result<void> where(http::Ctx& c) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    c.Send(std::string(coro::Current() ? "coroutine " : "plain ") + id.str(), "text/plain");
    return {};
}

std::string threadOf(const std::string& body) { return body.substr(body.find(' ') + 1); }

TEST(Dispatch, EachChainRunsWhereTheServerRunsIt) {
    http::Config cfg;
    cfg.ioThreads = 2;
    cfg.workerThreads = 2;
    http::App app(cfg);
    app.Get("/inline", http::NonBlocking(where));
    app.Get("/suspending", http::Suspending(where));
    app.Get("/unmarked", where);

    std::ostringstream me;
    me << std::this_thread::get_id();
    std::set<std::string> ioThreads;
    for (int i = 0; i < 4; ++i) {
        http::TestRequest inl{.target = "/inline"}, sus{.target = "/suspending"};
        auto a = app.Dispatch(inl), b = app.Dispatch(sus);
        ASSERT_EQ(a.status, 200);
        ASSERT_EQ(b.status, 200);
        EXPECT_TRUE(a.body.starts_with("plain ")) << a.body;
        EXPECT_TRUE(b.body.starts_with("coroutine ")) << b.body;
        ioThreads.insert(threadOf(a.body));
        ioThreads.insert(threadOf(b.body));
    }
    EXPECT_EQ(ioThreads.size(), 2u) << "requests go round the I/O threads";
    EXPECT_FALSE(ioThreads.contains(me.str()));
    http::TestRequest unmarked{.target = "/unmarked"};
    auto w = app.Dispatch(unmarked);
    ASSERT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.starts_with("plain ")) << w.body;
    EXPECT_FALSE(ioThreads.contains(threadOf(w.body))) << "an unmarked chain runs on the worker pool";
}

// Two requests whose chains (wrongly marked Suspending) block their I/O
// threads leave a third request, however quick, without an answer.
TEST(Dispatch, ABlockingWaitInAChainShows) {
    http::Config cfg;
    cfg.ioThreads = 2;
    cfg.workerThreads = 1;
    http::App app(cfg);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    app.Get("/block", http::Suspending([released, &blocked](http::Ctx& c) -> http::Result<void> {
                ++blocked;
                released.wait();  // the fault: a blocking wait in a coroutine
                c.Send("late", "text/plain");
                return {};
            }));
    app.Get("/quick", http::NonBlocking([](http::Ctx& c) -> http::Result<void> {
                c.Send("quick", "text/plain");
                return {};
            }));
    http::TestRequest block{.target = "/block"}, quick{.target = "/quick"};
    auto first = std::async(std::launch::async, [&] { return app.Dispatch(block, 10s); });
    auto second = std::async(std::launch::async, [&] { return app.Dispatch(block, 10s); });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (blocked < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(blocked, 2);
    auto a = app.Dispatch(quick, 500ms);
    EXPECT_EQ(a.status, 0) << "both I/O threads are held";
    release.set_value();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(app.Dispatch(quick).status, 200);
}

}  // namespace
