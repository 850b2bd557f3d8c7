#include "platform/http/middleware.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/base/text.h"
#include "platform/http/frame.h"
#include "platform/metrics/metrics.h"

namespace http {

// ---------------------------------------------------------------- formatting

namespace {

// Writes the fraction of v (prec digits) with trailing zeros dropped, like Go's fmtFrac.
std::string Frac(std::uint64_t& v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = static_cast<char>('0' + v % 10);
        print = print || digit != '0';
        if (print) digits.insert(digits.begin(), digit);
        v /= 10;
    }
    return print ? "." + digits : std::string{};
}

std::size_t CodePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

const char* StatusColor(int status) {
    if (status >= 200 && status < 300) return "\x1b[92m";  // green
    if (status >= 300 && status < 400) return "\x1b[94m";  // blue
    if (status >= 400 && status < 500) return "\x1b[93m";  // yellow
    return "\x1b[91m";                                     // red
}

const char* MethodColor(std::string_view m) {
    if (m == "GET") return "\x1b[96m";      // cyan
    if (m == "POST") return "\x1b[92m";     // green
    if (m == "PUT") return "\x1b[93m";      // yellow
    if (m == "DELETE") return "\x1b[91m";   // red
    if (m == "PATCH") return "\x1b[97m";    // white
    if (m == "HEAD") return "\x1b[95m";     // magenta
    if (m == "OPTIONS") return "\x1b[94m";  // blue
    return "\x1b[0m";
}
constexpr const char* kReset = "\x1b[0m";

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    bool neg = ns < 0;
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string out;
    if (u < 1'000'000'000ULL) {
        if (u == 0) return "0s";
        const char* unit;
        int prec;
        if (u < 1'000ULL) {
            unit = "ns";
            prec = 0;
        } else if (u < 1'000'000ULL) {
            unit = "\xC2\xB5s";  // µs
            prec = 3;
        } else {
            unit = "ms";
            prec = 6;
        }
        std::string frac = Frac(u, prec);
        out = std::to_string(u) + frac + unit;
    } else {
        std::string frac = Frac(u, 9);
        std::uint64_t secs = u % 60;
        u /= 60;
        out = std::to_string(secs) + frac + "s";
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

std::string FormatLogLine(const LogFields& f, bool colors) {
    // Every field is written with its control characters escaped: a field
    // that reaches here from a client or a handler (method, path, error) can
    // never end the line early or start one of its own.
    auto field = [](std::string_view v) { return base::EscapeControlChars(v); };
    std::string latency = FormatLatency(f.latency);
    std::size_t width = CodePoints(latency);
    std::string method = field(f.method), path = field(f.path), error = field(f.error);
    std::string line;
    line.reserve(96 + path.size() + error.size());
    line.append(field(f.time));
    line.append(" | ");
    if (colors) {
        char status[8];
        std::snprintf(status, sizeof status, "%3d", f.status);
        line.append(StatusColor(f.status)).append(status).append(kReset);
    } else {
        line.append(std::to_string(f.status));
    }
    line.append(" | ");
    if (width < 13) line.append(13 - width, ' ');
    line.append(latency);
    line.append(" | ");
    line.append(field(f.ip));
    line.append(" | ");
    if (colors) line.append(MethodColor(f.method)).append(method).append(kReset);
    else line.append(method);
    line.append(" | ");
    line.append(path);
    line.append(" | ");
    line.append(error);
    if (!f.outcome.empty()) line.append(" | ").append(field(f.outcome));
    line.push_back('\n');
    return line;
}

bool LogColorsEnabled() {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && std::string_view(noColor) == "1") return false;
    return true;
}

// ---------------------------------------------------------------- request logger

namespace {

void WriteAll(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Lines are appended whole to a shared buffer under a short lock; one thread
// at a time writes the buffer out, outside the lock, so lines never
// interleave and a busy server makes one write for many lines instead of
// queueing every request on the lock for its own write. The thread that
// appends while nobody writes becomes the writer and writes at once; lines
// appended during its write go out in its next round. A writer stops after a
// few rounds (so no request is held writing others' lines for long); what it
// leaves is written by the next request's writer or by the log clock within
// 500 ms, and at exit.
class LogWriter {
public:
    static LogWriter& Instance() {
        static LogWriter w;
        return w;
    }
    ~LogWriter() { Flush(); }

    void Write(std::string_view line) {
        std::unique_lock lock(mu_);
        if (closed_) return;
        // A standard output that stopped draining makes writers wait here,
        // as a blocking write would, rather than growing without bound.
        drained_.wait(lock, [&] { return closed_ || pending_.size() < kMaxPending; });
        if (closed_) return;
        pending_.append(line);
        if (writing_) return;
        Drain(lock, kMaxRounds);
    }

    // Writes everything pending (the log clock, exit).
    void Flush() {
        std::unique_lock lock(mu_);
        if (writing_ || closed_) return;  // the active writer takes it
        Drain(lock, static_cast<int>(kMaxPending));
    }

    // Waits for a write in progress, writes everything pending, and drops
    // whatever comes later: the process is about to end, and a line cut
    // off by the exit would be worse than a line not written.
    void Close() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return !writing_; });
        if (closed_) return;
        Drain(lock, static_cast<int>(kMaxPending));
        closed_ = true;
        drained_.notify_all();
    }

private:
    static constexpr std::size_t kMaxPending = 8 << 20;
    static constexpr int kMaxRounds = 8;

    void Drain(std::unique_lock<std::mutex>& lock, int rounds) {
        writing_ = true;
        for (int i = 0; i < rounds && !pending_.empty(); ++i) {
            out_.swap(pending_);
            lock.unlock();
            drained_.notify_all();
            WriteAll(out_);
            out_.clear();
            if (out_.capacity() > (64 << 10)) out_.shrink_to_fit();
            lock.lock();
        }
        writing_ = false;
        idle_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable drained_;
    std::condition_variable idle_;  // no writer any more
    std::string pending_, out_;
    bool writing_ = false;
    bool closed_ = false;
};

void WriteLine(std::string_view line) { LogWriter::Instance().Write(line); }

// The time of day as "HH:MM:SS", refreshed every 500 ms by a background
// thread, which also writes out log lines left in the buffer.
class LogClock {
public:
    static LogClock& Instance() {
        static LogClock clock;
        return clock;
    }
    std::string Now() const {
        std::uint64_t packed = packed_.load(std::memory_order_relaxed);
        char buf[8];
        std::memcpy(buf, &packed, sizeof buf);
        return std::string(buf, sizeof buf);
    }

private:
    LogClock() {
        LogWriter::Instance();  // built first, so it outlives the clock's thread
        Refresh();
        thread_ = std::jthread([this](std::stop_token stop) {
            std::mutex mu;
            std::unique_lock lock(mu);
            while (!stop.stop_requested()) {
                cv_.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
                Refresh();
                LogWriter::Instance().Flush();
            }
        });
    }
    void Refresh() {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];  // 9 suffice; the compiler cannot see that each field stays two digits
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
        std::uint64_t packed = 0;
        std::memcpy(&packed, buf, 8);
        packed_.store(packed, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> packed_{0};
    std::condition_variable_any cv_;
    std::jthread thread_;
};

}  // namespace

void CloseRequestLog() { LogWriter::Instance().Close(); }

Handler MetricsHandler(const metrics::Registry& registry) {
    return NonBlocking([&registry](Ctx& c) -> Result<void> {
        c.Set("Cache-Control", "no-store");
        c.Send(registry.Expose(), metrics::kContentType);
        return {};
    });
}

Handler NewRequestLogger() {
    LogClock::Instance();
    bool colors = LogColorsEnabled();
    return NonBlocking([colors](Ctx& c) -> Result<void> {
        auto start = std::chrono::steady_clock::now();
        auto r = c.Next();
        std::string error = "-";
        if (!r) {
            error = r.error().message;
            HandleError(c, r.error());
        }
        auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        std::string now = LogClock::Instance().Now();
        Outcome outcome = c.ClassifiedOutcome();
        std::string_view cls = outcome == Outcome::Refused || outcome == Outcome::Failed ? OutcomeName(outcome) : "";
        WriteLine(FormatLogLine({now, c.StatusCode(), latency, c.IP(), c.Method(), c.Path(), error, cls}, colors));
        return {};
    });
}

// ---------------------------------------------------------------- CORS

Handler NewCORS() {
    return NonBlocking([](Ctx& c) -> Result<void> {
        if (c.Get("Origin").empty()) return c.Next();
        if (c.Method() != "OPTIONS") {
            c.Set("Access-Control-Allow-Origin", "*");
            c.Set("Access-Control-Max-Age", "86400");
            c.Set("Access-Control-Expose-Headers", "Content-Length");
            return c.Next();
        }
        if (c.Get("Access-Control-Request-Method").empty()) {
            c.Vary("Origin");
            return c.Next();
        }
        // A preflight: answered here, the chain ends.
        c.Vary("Access-Control-Request-Method");
        c.Vary("Access-Control-Request-Headers");
        c.Vary("Origin");
        c.Set("Access-Control-Allow-Origin", "*");
        c.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
        c.Set("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization,X-Telegram-WebApp-Init-Data");
        c.Set("Access-Control-Max-Age", "86400");
        c.Set("Access-Control-Expose-Headers", "Content-Length");
        c.Status(204);
        return {};
    });
}

}  // namespace http
