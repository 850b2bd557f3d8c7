// The request metrics of the frame, per route pattern, method and status.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/frame.h"
#include "platform/metrics/metrics.h"

namespace http {

class RouteMetrics {
public:
    // The methods of kMethods, then one for any other.
    static constexpr std::size_t kMethodLabels = kMethods.size() + 1;
    static constexpr std::size_t kOtherMethod = kMethodLabels - 1;

    RouteMetrics() { Number("unmatched"); }

    // The number of a route pattern, given as they are registered (0 is
    // "unmatched"). All of this is fixed before serving starts; only the
    // atomics change afterwards.
    int Number(const std::string& pattern);
    // `outcome` Unset: the status decides (OutcomeOf).
    void Record(std::size_t method, int routeId, int status, Outcome outcome, std::chrono::nanoseconds took) const;
    // An answer the connection gave without running a chain: method
    // "OTHER", route "unmatched", outcome by status, no duration.
    void CountRefusal(int status) const;
    metrics::Gauge& InFlight() const { return *inFlight_; }
    // http_requests_total, http_request_duration_seconds, http_requests_in_flight.
    void Write(metrics::Writer& w) const;

private:
    struct StatusCount {
        std::atomic<int> status{0};  // status * 4 + outcome; 0: slot free
        std::atomic<std::uint64_t> count{0};
    };
    struct Series {
        std::array<StatusCount, 16> statuses;
        metrics::Counter otherStatuses;  // when all slots are taken
        metrics::Histogram duration;
        void Count(int status, Outcome outcome);
    };
    std::vector<std::string> routeNames_;
    std::vector<std::unique_ptr<Series>> series_;  // routeId * kMethodLabels + method
    std::unique_ptr<metrics::Gauge> inFlight_ = std::make_unique<metrics::Gauge>();
};

}  // namespace http
