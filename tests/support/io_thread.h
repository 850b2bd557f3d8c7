// One I/O thread running its io_context, like one of the server's, for
// tests that drive platform calls inside coroutines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/coro/coro.h"

namespace testsupport {

class IoThread {
public:
    IoThread() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
    ~IoThread() {
        work_.reset();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // Runs fn(i) in n coroutines at once on the thread and waits for all of them.
    void Run(int n, const std::function<void(int)>& fn) {
        std::atomic<int> left{n};
        std::promise<void> done;
        for (int i = 0; i < n; ++i)
            coro::Spawn(ioc_.get_executor(), [&, i] {
                fn(i);
                if (--left == 0) done.set_value();
            });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }

    boost::asio::io_context& Context() { return ioc_; }

private:
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace testsupport
