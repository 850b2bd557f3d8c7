/*
 * Passes closed connections' sockets to one background thread, which polls them and releases each
 * budget slot once the peer has hung up or the grace period has run out. Callers only append to a
 * queue under the mutex; the thread moves that queue into a list of its own and works through it
 * unlocked. It starts with the first socket and is joined when the static object is destroyed.
 */
#include "platform/database/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace database::detail {
namespace {

using Clock = std::chrono::steady_clock;
// Long enough for a backend to exit on a loaded machine, short enough that a
// lost peer never holds a slot for long.
constexpr auto kGrace = std::chrono::milliseconds(500);
constexpr int kPollMs = 5;

class Reaper {
public:
    static Reaper& Get() {
        static Reaper r;
        return r;
    }

    // Non-blocking mode lets peerClosed drain a socket until EAGAIN without stalling the watch
    // over the others.
    void Add(int fd, Budget::Slot slot) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::lock_guard lock(mu_);
        // Checked under the lock, so that two first callers cannot both start a thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        incoming_.push_back(Item{fd, std::move(slot), Clock::now() + kGrace});
        wake_.notify_one();
    }

    ~Reaper() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Item {
        int fd;
        Budget::Slot slot;
        Clock::time_point deadline;
    };

    // True once the peer closed its end (or the socket failed); reads and
    // drops whatever it sent last (a TLS close alert).
    static bool peerClosed(int fd) {
        char buf[512];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) continue;
            if (n == 0) return true;
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }

    void run() {
        std::vector<Item> items;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::unique_lock lock(mu_);
                // Waits only while nothing is watched; otherwise the poll timeout paces the loop
                // and new sockets join at its next turn.
                if (items.empty()) wake_.wait(lock, [&] { return stop_ || !incoming_.empty(); });
                for (auto& i : incoming_) items.push_back(std::move(i));
                incoming_.clear();
                // Tested after the queue is taken over, so that sockets still queued at shutdown
                // are closed below too.
                if (stop_) break;
            }
            fds.clear();
            for (const auto& i : items) fds.push_back(pollfd{i.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), kPollMs);
            const auto now = Clock::now();
            std::size_t kept = 0;
            for (std::size_t k = 0; k < items.size(); ++k) {
                // fds[k] still matches items[k], as compaction writes only to places already
                // visited. With three items and the second done, the third moves to index 1 and
                // kept ends at 2.
                bool done = now >= items[k].deadline || (fds[k].revents != 0 && peerClosed(items[k].fd));
                if (done) {
                    ::close(items[k].fd);
                    items[k].slot.Release();
                } else {
                    if (kept != k) items[kept] = std::move(items[k]);
                    ++kept;
                }
            }
            items.resize(kept);
        }
        for (auto& i : items) ::close(i.fd);
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Item> incoming_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

void ReleaseAfterPeerCloses(int fd, Budget::Slot slot) {
    if (fd < 0) return;  // the slot goes back at once
    Reaper::Get().Add(fd, std::move(slot));
}

}  // namespace database::detail
