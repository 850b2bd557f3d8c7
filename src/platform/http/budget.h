// The process-wide budget of request-body bytes held at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/metrics/metrics.h"

namespace http {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}

    // A share of `bytes` held until the returned lease goes; null when the
    // budget cannot hold them now. A body larger than the whole budget is
    // let through alone (when nothing else is held), so that no request the
    // route allows is refused for good.
    std::shared_ptr<void> TryTake(std::size_t bytes);
    void CountRefusal() { refused_.Add(); }
    std::size_t Limit() const { return limit_; }
    std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

    // http_body_budget_bytes, http_body_bytes_held, http_body_budget_refusals_total.
    void WriteMetrics(metrics::Writer& w) const;

private:
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    metrics::Counter refused_;
};

}  // namespace http
