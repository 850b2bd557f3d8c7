/*
 * Keeps the address of the current master, fed from two sides: Master asks the Sentinels on the
 * caller's thread, and a listener thread follows one Sentinel at a time. Both hand what they learn
 * to moveTo, which stores it under mu_ and reports a change through onSwitch_. Forget only marks
 * the address stale, so the next Master asks again. The listener ends through stop_, which the
 * destructor sets before it joins the thread.
 */
#include "platform/redis/sentinel.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/redis/conn.h"
#include "platform/redis/resp.h"

namespace redis {

namespace {

using base::Fail;

constexpr std::string_view kSwitchChannel = "+switch-master";
// How long the listener waits for a message before it checks for stop, and
// how often it pings a Sentinel that says nothing.
constexpr auto kListenSlice = std::chrono::milliseconds(300);
constexpr auto kPingEvery = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(500);

// host:port, "[v6]:port" as well.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
    // The last colon is the separator: "[::1]:26380" splits into "[::1]" and "26380", and the next
    // step drops the brackets.
    auto colon = addr.rfind(':');
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, port};
}

std::string joinHostPort(const std::string& host, const std::string& port) {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

Sentinel::Sentinel(Options base, std::vector<std::string> sentinels, std::string master, const Limits& limits,
                   boost::asio::ssl::context* tls, std::function<void()> onSwitch)
    : base_(std::move(base)),
      master_(std::move(master)),
      limits_(limits),
      tls_(tls),
      onSwitch_(std::move(onSwitch)),
      sentinels_(std::move(sentinels)) {
    // The thread starts in the body, when the members that listen() uses are initialised. Without
    // `subscribe` a switch is found only by asking after Forget.
    if (limits_.subscribe) listener_ = std::thread([this] { listen(); });
}

Sentinel::~Sentinel() {
    {
        // The flag changes under the mutex the listener waits with; otherwise the notification
        // could fall between its check and its sleep and be lost.
        std::lock_guard g(stopMu_);
        stop_ = true;
    }
    stopCv_.notify_all();
    if (listener_.joinable()) listener_.join();
}

Options Sentinel::SentinelOptions(const std::string& addr) const {
    Options o;
    o.network = "tcp";
    std::tie(o.host, o.port) = splitHostPort(addr);
    o.addr = joinHostPort(o.host, o.port);
    o.tls = base_.tls;
    return o;
}

void Sentinel::moveTo(const std::string& host, const std::string& port) {
    bool changed = false;
    {
        std::lock_guard g(mu_);
        // A stale address still counts for the comparison: when the Sentinels confirm it, stale_
        // is cleared but no switch is counted. The first address found does count as a change.
        changed = !known_ || known_->host != host || known_->port != port;
        Options o = base_;
        o.network = "tcp";
        o.host = host;
        o.port = port;
        o.addr = joinHostPort(host, port);
        known_ = std::move(o);
        stale_ = false;
    }
    if (!changed) return;
    switches_.fetch_add(1, std::memory_order_relaxed);
    base::Log("Redis master " + master_ + " at " + joinHostPort(host, port));
    // Called with mu_ released, so the callback may use Master or Forget without deadlock. It runs
    // on the listener's thread or on that of a caller of Master.
    onSwitch_();
}

Result<Options> Sentinel::Master(const Ask& ask) {
    std::vector<std::string> order;
    {
        std::lock_guard g(mu_);
        if (known_ && !stale_) return *known_;
        // The list is copied so that mu_ is not held while `ask` waits for the network.
        order = sentinels_;
    }
    std::string last;
    for (const auto& addr : order) {
        auto r = ask(SentinelOptions(addr), {"SENTINEL", "get-master-addr-by-name", master_});
        if (!r) {
            last = "sentinel " + addr + ": " + r.error().message;
            continue;
        }
        // A Sentinel that does not know the name answers with a null instead of the pair of host
        // and port; the next one is tried.
        if (r->type != Reply::Type::Array || r->elements.size() != 2) {
            last = "sentinel " + addr + ": no master named " + master_;
            continue;
        }
        {
            // The Sentinel that answered is asked first from now on.
            std::lock_guard g(mu_);
            // Looked up again because another caller may have reordered the list meanwhile. The
            // others keep their order: if c answers, a b c becomes c a b.
            auto at = std::find(sentinels_.begin(), sentinels_.end(), addr);
            if (at != sentinels_.end()) std::rotate(sentinels_.begin(), at, at + 1);
        }
        moveTo(r->elements[0].str, r->elements[1].str);
        // The listener may have stored a newer master since moveTo, and that one is returned.
        // known_ is never emptied once set.
        std::lock_guard g(mu_);
        return *known_;
    }
    return Fail("redis: no Sentinel named the master " + master_ + ": " + last);
}

void Sentinel::Forget() {
    std::lock_guard g(mu_);
    stale_ = true;
}

void Sentinel::listen() {
    while (!stop_) {
        std::vector<std::string> order;
        {
            std::lock_guard g(mu_);
            order = sentinels_;
        }
        for (const auto& addr : order) {
            if (stop_) return;
            (void)follow(addr);
            // Switches missed while no Sentinel was followed are found by asking.
            Forget();
        }
        // The pause comes after a round through the whole list, not after each Sentinel, and the
        // destructor cuts it short.
        std::unique_lock lock(stopMu_);
        stopCv_.wait_for(lock, kRetryPause, [&] { return stop_.load(); });
    }
}

Result<void> Sentinel::follow(const std::string& addr) {
    Conn c(SentinelOptions(addr), limits_, tls_);
    if (auto d = c.Dial(); !d) return d;
    bool sent = false;
    auto sub = c.roundTrip(resp::Encode({"SUBSCRIBE", std::string(kSwitchChannel)}), 1, sent);
    if (!sub) return Fail(sub.error());
    auto heard = clock::now(), pinged = heard;
    const std::string ping = resp::Encode({"PING"});
    while (!stop_) {
        auto now = clock::now();
        // Replies to pings refresh `heard` too, so a connection that died without closing shows up
        // as silence longer than a ping interval plus the I/O limit.
        if (now - heard > kPingEvery + limits_.io) return Fail("sentinel " + addr + ": silent");
        if (now - pinged > kPingEvery) {
            if (auto w = c.send(ping, now + limits_.io, sent); !w) return w;
            pinged = now;
        }
        auto msg = c.receive(now + kListenSlice);
        if (!msg) return Fail(msg.error());
        // Nothing arrived within the slice; going round again checks stop_ and the ping timer.
        if (!*msg) continue;
        heard = clock::now();
        // ["message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"]
        const auto& e = (*msg)->elements;
        // The reply to a PING on a subscribed connection has two elements and is dropped here.
        if (e.size() != 3 || e[0].str != "message" || e[1].str != kSwitchChannel) continue;
        std::vector<std::string> words;
        // For the last word find() gives npos, which min() turns into the text's length; `at` then
        // passes the end and stops the loop.
        for (std::size_t at = 0; at <= e[2].str.size();) {
            auto end = std::min(e[2].str.find(' ', at), e[2].str.size());
            words.push_back(e[2].str.substr(at, end - at));
            at = end + 1;
        }
        if (words.size() == 5 && words[0] == master_) moveTo(words[3], words[4]);
    }
    return {};
}

}  // namespace redis
