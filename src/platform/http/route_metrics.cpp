/*
 * Counts answered requests and their durations in one flat table, a row of kMethodLabels series
 * per route, and writes them out as metrics. Number adds a row per pattern, Record finds a series
 * from route number and method index, and Write divides the position back into both. Number grows
 * the vectors without a lock, so it must be finished before other threads record or write.
 */
#include "platform/http/route_metrics.h"

namespace http {

// A repeated pattern gets its earlier number back, so its methods share one row. Names and series
// grow together, which keeps the index arithmetic valid.
int RouteMetrics::Number(const std::string& pattern) {
    for (std::size_t i = 0; i < routeNames_.size(); ++i)
        if (routeNames_[i] == pattern) return static_cast<int>(i);
    routeNames_.push_back(pattern);
    for (std::size_t m = 0; m < kMethodLabels; ++m) series_.push_back(std::make_unique<Series>());
    return static_cast<int>(routeNames_.size() - 1);
}

// Packs status and outcome into one key: 404 with outcome value 2 gives 1618. Slots are taken
// front to back and never released, so a key settles in one slot.
void RouteMetrics::Series::Count(int status, Outcome outcome) {
    const int key = status * 4 + static_cast<int>(outcome);
    for (auto& slot : statuses) {
        int seen = slot.status.load(std::memory_order_acquire);
        if (seen == 0) {
            // Claim the free slot, unless another thread just claimed it.
            if (slot.status.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) seen = key;
        }
        // After a lost claim seen holds the winner's key: the same key is counted here, another
        // moves on to the next slot.
        if (seen == key) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    otherStatuses.Add();
}

void RouteMetrics::Record(std::size_t method, int routeId, int status, Outcome outcome,
                          std::chrono::nanoseconds took) const {
    Series& s = *series_[static_cast<std::size_t>(routeId) * kMethodLabels + method];
    s.Count(status, outcome != Outcome::Unset ? outcome : OutcomeOf(status));
    s.duration.Observe(took);
}

// Index kMethodLabels - 1 is the last series of route 0's row.
void RouteMetrics::CountRefusal(int status) const { series_[kMethodLabels - 1]->Count(status, OutcomeOf(status)); }

void RouteMetrics::Write(metrics::Writer& w) const {
    auto methodName = [](std::size_t m) { return m < kMethods.size() ? kMethods[m] : std::string_view("OTHER"); };
    w.Family("http_requests_total", "counter",
             "HTTP requests answered, by method, route pattern, status and outcome (ok, refused, failed).");
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const Series& s = *series_[i];
        std::string_view route = routeNames_[i / kMethodLabels], method = methodName(i % kMethodLabels);
        for (const auto& slot : s.statuses) {
            int key = slot.status.load(std::memory_order_acquire);
            // Slots fill in order, so the first free one ends the list.
            if (key == 0) break;
            // Undoes the packing: 1618 / 4 is 404, remainder 2.
            std::string code = std::to_string(key / 4);
            std::string_view outcome = OutcomeName(static_cast<Outcome>(key % 4));
            w.Sample("http_requests_total",
                     {{"method", method}, {"route", route}, {"status", code}, {"outcome", outcome}},
                     static_cast<double>(slot.count.load(std::memory_order_relaxed)));
        }
        if (auto other = s.otherStatuses.Value())
            w.Sample("http_requests_total", {{"method", method}, {"route", route}, {"status", "other"}},
                     static_cast<double>(other));
    }
    w.Family("http_request_duration_seconds", "histogram", "Time from a request's arrival to its answer.");
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const Series& s = *series_[i];
        // Series with refusals alone have counts but no observations, so they are skipped.
        if (s.duration.Count() == 0) continue;
        s.duration.Write(w, "http_request_duration_seconds",
                         {{"method", methodName(i % kMethodLabels)}, {"route", routeNames_[i / kMethodLabels]}});
    }
    w.Family("http_requests_in_flight", "gauge", "Requests being answered.");
    w.Sample("http_requests_in_flight", {}, static_cast<double>(inFlight_->Value()));
}

}  // namespace http
