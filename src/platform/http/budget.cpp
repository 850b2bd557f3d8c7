#include "platform/http/budget.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "platform/http/http.h"

namespace http {

namespace {

// The cgroup (v2, else v1) memory limit of the process, 0 when none is set.
std::size_t CgroupMemoryLimit() {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream in(path);
        std::string text;
        if (!(in >> text) || text == "max") continue;
        std::size_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // cgroup v1 writes a huge number for "no limit".
        if (ec == std::errc() && v > 0 && v < (std::size_t{1} << 60)) return v;
    }
    return 0;
}

}  // namespace

std::size_t DefaultBodyBudget() {
    std::size_t memory = CgroupMemoryLimit();
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::size_t physical = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    if (memory == 0 || (physical != 0 && physical < memory)) memory = physical;
    return std::max<std::size_t>(memory / 4, 64u << 20);
}

std::shared_ptr<void> BodyBudget::TryTake(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        bool fits = held + bytes <= limit_ || held == 0;
        if (!fits) return nullptr;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    // The lease owns nothing but its release.
    return std::shared_ptr<void>(static_cast<void*>(this),
                                 [bytes](void* b) { static_cast<BodyBudget*>(b)->held_.fetch_sub(bytes); });
}

void BodyBudget::WriteMetrics(metrics::Writer& w) const {
    w.Family("http_body_budget_bytes", "gauge", "Bytes of request bodies the process holds at most at once.");
    w.Sample("http_body_budget_bytes", {}, static_cast<double>(limit_));
    w.Family("http_body_bytes_held", "gauge", "Bytes of request bodies being read or answered now.");
    w.Sample("http_body_bytes_held", {}, static_cast<double>(Held()));
    w.Family("http_body_budget_refusals_total", "counter", "Requests answered 503 because the body budget was full.");
    w.Sample("http_body_budget_refusals_total", {}, static_cast<double>(refused_.Value()));
}

}  // namespace http
