// Prometheus metrics: counters, gauges and duration histograms updated with
// relaxed atomic operations only (no lock on the hot path), and a registry
// of collectors that writes the text exposition format 0.0.4.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

// Builds the exposition text: a family header, then its samples.
class Writer {
public:
    // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void Sample(std::string_view name, const std::vector<Label>& labels, double value);
    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// A value that only grows.
class Counter {
public:
    void Add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// A value that goes up and down, spread over cache-line-sized cells chosen
// by thread, so that threads updating it at once do not contend; its value
// is the sum of the cells.
class Gauge {
public:
    void Add(std::int64_t n);
    void Sub(std::int64_t n) { Add(-n); }
    std::int64_t Value() const;

private:
    static constexpr std::size_t kCells = 32;
    struct alignas(64) Cell {
        std::atomic<std::int64_t> v{0};
    };
    std::array<Cell, kCells> cells_{};
};

// Durations counted into fixed buckets (upper bounds in seconds).
class Histogram {
public:
    // Bounds in ascending order; at most kMaxBuckets of them.
    explicit Histogram(std::initializer_list<double> boundsSeconds = kDefaultBounds);
    void Observe(std::chrono::nanoseconds d);
    // Writes name_bucket (cumulative, with le="+Inf"), name_sum and name_count.
    void Write(Writer& w, std::string_view name, const std::vector<Label>& labels) const;
    std::uint64_t Count() const;

    static constexpr std::size_t kMaxBuckets = 16;
    static constexpr std::initializer_list<double> kDefaultBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

private:
    std::size_t n_ = 0;
    std::array<std::int64_t, kMaxBuckets> boundsNs_{};
    std::array<double, kMaxBuckets> bounds_{};
    std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> buckets_{};  // the last: above every bound
    std::atomic<std::uint64_t> sumNs_{0};
};

// The collectors of a process; Expose runs them in the order they were added.
class Registry {
public:
    void Add(std::function<void(Writer&)> collector);
    std::string Expose() const;

private:
    mutable std::mutex mu_;  // guards the list only; collectors read atomics
    std::vector<std::function<void(Writer&)>> collectors_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view v);

}  // namespace metrics
