// The bounded pool on stand-in connections that count dials and closes.
#include "platform/pool/pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Counts {
    int dialled = 0;
    int closed = 0;
    int failNextDials = 0;
};

struct FakeConn {
    int id = 0;
    bool healthy = true;  // what the idle check will say
    bool keep = true;     // what the check on return will say
    Counts* counts = nullptr;
    ~FakeConn() { ++counts->closed; }
    bool idleHealthy() const { return healthy; }
    bool reusable() const { return keep; }
};

using Pool = pool::Bounded<FakeConn>;

std::shared_ptr<Pool> makePool(int max, Counts& counts) {
    return Pool::Make(max, [&counts]() -> base::Result<std::unique_ptr<FakeConn>> {
        if (counts.failNextDials > 0) {
            --counts.failNextDials;
            return base::Fail("dial refused");
        }
        auto c = std::make_unique<FakeConn>();
        c->id = ++counts.dialled;
        c->counts = &counts;
        return c;
    });
}

TEST(BoundedPool, ReturnedConnectionIsReused) {
    Counts counts;
    auto p = makePool(4, counts);
    {
        auto a = p->Acquire();
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->Reused());
        EXPECT_EQ((*a)->id, 1);
    }
    auto b = p->Acquire();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Reused());
    EXPECT_EQ((*b)->id, 1);
    EXPECT_EQ(counts.dialled, 1);
    EXPECT_EQ(counts.closed, 0);
}

TEST(BoundedPool, FullPoolMakesTheCallerWaitForAReturn) {
    Counts counts;
    auto p = makePool(2, counts);
    auto a = p->Acquire();
    auto b = p->Acquire();
    ASSERT_TRUE(a && b);
    const int returnedId = (*a)->id;

    int waiterGot = 0;
    std::thread waiter([&] {
        auto c = p->Acquire();
        ASSERT_TRUE(c);
        waiterGot = (*c)->id;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block first
    a->Return();
    waiter.join();
    EXPECT_EQ(waiterGot, returnedId);
    EXPECT_EQ(counts.dialled, 2);
}

TEST(BoundedPool, UnfitConnectionsAreClosedAndTheirSlotFreed) {
    Counts counts;
    auto p = makePool(1, counts);
    {
        auto a = p->Acquire();
        ASSERT_TRUE(a);
        (*a)->healthy = false;  // goes idle, then fails the check before reuse
    }
    EXPECT_EQ(counts.closed, 0);
    {
        auto b = p->Acquire();
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->Reused());
        EXPECT_EQ((*b)->id, 2);
        EXPECT_EQ(counts.closed, 1);
        (*b)->keep = false;  // broken in use: dropped on return
    }
    EXPECT_EQ(counts.closed, 2);
    auto c = p->Acquire();  // the bound of one is free again
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->id, 3);
}

TEST(BoundedPool, FailedDialReportsAndFreesItsSlot) {
    Counts counts;
    auto p = makePool(1, counts);
    counts.failNextDials = 1;
    auto a = p->Acquire();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "dial refused");
    auto b = p->Acquire();
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ((*b)->id, 1);
}

TEST(BoundedPool, BoundBelowOneCountsAsOne) {
    Counts counts;
    auto p = makePool(0, counts);
    auto a = p->Acquire();
    ASSERT_TRUE(a);
    a->Return();
    ASSERT_TRUE(p->Acquire());
    EXPECT_EQ(counts.dialled, 1);
}

TEST(BoundedPool, LeaseOutlivesThePoolHandle) {
    Counts counts;
    auto p = makePool(1, counts);
    auto a = p->Acquire();
    ASSERT_TRUE(a);
    p.reset();
    EXPECT_EQ(counts.closed, 0);
    a->Return();  // back into the pool the lease kept alive, which then closes it
    EXPECT_EQ(counts.closed, 1);
}

TEST(Quiet, ReadableOrInvalidSocketIsNotQuiet) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(pool::Quiet(fds[0]));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_FALSE(pool::Quiet(fds[0]));  // something unasked waits
    ::close(fds[1]);
    EXPECT_FALSE(pool::Quiet(fds[0]));  // and after the peer closed: EOF
    ::close(fds[0]);
    EXPECT_FALSE(pool::Quiet(-1));
}

}  // namespace
