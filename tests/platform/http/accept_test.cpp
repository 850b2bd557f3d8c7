// Running out of file descriptors: the server keeps serving the connections
// it has, and accepts the waiting ones once descriptors are free again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/http/http.h"
#include "support/http_client.h"

namespace {

using testsupport::BuildRequest;

int HighestOpenFd() {
    int highest = 2;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (fd > highest) highest = fd;
        }
        ::closedir(d);
    }
    return highest;
}

TEST(Accept, SurvivesDescriptorExhaustion) {
    http::App app;
    app.Get("/ok", [](http::Ctx& c) -> base::Result<void> {
        c.Send("ok", "text/plain");
        return {};
    });
    auto port = app.Start(":0");
    ASSERT_TRUE(port);

    testsupport::HttpClient existing(*port);
    ASSERT_TRUE(existing.Connected());
    auto first = existing.RoundTrip(BuildRequest("GET", "/ok"));
    ASSERT_TRUE(first);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    // Use up every descriptor, then free exactly one for the new client.
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    testsupport::HttpClient waiting(*port);  // the kernel completes the handshake; accept cannot
    bool connected = waiting.Connected();
    if (connected) {
        EXPECT_TRUE(waiting.Send(BuildRequest("GET", "/ok")));
    }

    // The connection the server already has is still served.
    auto during = existing.RoundTrip(BuildRequest("GET", "/ok"));

    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(connected);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    // Once descriptors are free, the waiting connection is accepted and answered.
    auto later = waiting.Read(false, 10000);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(later->body, "ok");
    app.Stop();
}

}  // namespace
