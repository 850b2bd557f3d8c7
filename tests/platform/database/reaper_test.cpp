// A closed connection's slot comes back once the server's end of the socket
// has closed, and not before; a peer that never closes holds it only for the
// grace period.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/database/budget.h"
#include "platform/database/reaper.h"

namespace {

using database::detail::Budget;
using namespace std::chrono_literals;

// Polls for a free slot until `limit`; whether one was had.
bool FreeWithin(Budget& b, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (auto s = b.TryTake()) return true;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

TEST(Reaper, SlotReturnsWhenThePeerCloses) {
    auto budget = Budget::Make(1);
    for (bool sendsFirst : {false, true}) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        auto slot = budget->TryTake();
        ASSERT_TRUE(slot);
        database::detail::ReleaseAfterPeerCloses(ends[0], std::move(*slot));
        // A last message from the peer (a TLS close alert) is not its close.
        if (sendsFirst) ASSERT_EQ(::write(ends[1], "bye", 3), 3);
        EXPECT_FALSE(FreeWithin(*budget, 100ms)) << "sendsFirst=" << sendsFirst;
        ::close(ends[1]);
        EXPECT_TRUE(FreeWithin(*budget, 5s)) << "sendsFirst=" << sendsFirst;
    }
}

TEST(Reaper, PeerThatNeverClosesHoldsTheSlotForAMomentOnly) {
    auto budget = Budget::Make(1);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    auto slot = budget->TryTake();
    ASSERT_TRUE(slot);
    database::detail::ReleaseAfterPeerCloses(ends[0], std::move(*slot));
    EXPECT_TRUE(FreeWithin(*budget, 10s));
    ::close(ends[1]);
}

}  // namespace
