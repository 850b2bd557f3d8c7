/*
 * Turns in-process counts into metrics text. Threads update gauges and histograms through relaxed
 * atomics; Registry::Expose passes one Writer through the registered collectors, which append to
 * the same string. A family header must be written before its samples, because the Writer only
 * appends. Totals are summed cell by cell without a snapshot, so a read may miss updates made
 * meanwhile.
 */
#include "platform/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace metrics {

namespace {

// A number as the exposition format writes it: integers without a
// fraction, others with enough digits to read back.
void appendNumber(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The shortest text that reads back as the same number.
    char buf[32];
    // to_chars picks the shorter of fixed and scientific form, so 0.001 stays "0.001" while 0.0005
    // becomes "5e-04".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
}

void appendLabels(std::string& out, const Label* b, const Label* e) {
    if (b == e) return;
    out.push_back('{');
    for (const Label* l = b; l != e; ++l) {
        if (l != b) out.push_back(',');
        out.append(l->first).append("=\"").append(EscapeLabel(l->second)).push_back('"');
    }
    out.push_back('}');
}

// One cell per thread, assigned in turn the first time a thread updates a gauge.
std::size_t threadCell(std::size_t cells) {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    // With 32 cells, the 33rd thread draws 32 and shares cell 0; sharing costs contention, not
    // accuracy, since cells are atomic.
    return mine % cells;
}

}  // namespace

std::string EscapeLabel(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).push_back(' ');
    for (char c : help) {  // the help text escapes backslash and line feed
        if (c == '\\') out_ += "\\\\";
        else if (c == '\n') out_ += "\\n";
        else out_.push_back(c);
    }
    out_.append("\n# TYPE ").append(name).push_back(' ');
    out_.append(type).push_back('\n');
}

void Writer::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    out_.append(name);
    appendLabels(out_, labels.begin(), labels.end());
    out_.push_back(' ');
    appendNumber(out_, value);
    out_.push_back('\n');
}

void Writer::Sample(std::string_view name, const std::vector<Label>& labels, double value) {
    out_.append(name);
    appendLabels(out_, labels.data(), labels.data() + labels.size());
    out_.push_back(' ');
    appendNumber(out_, value);
    out_.push_back('\n');
}

// One thread may add and another subtract, so a single cell can go negative; only the sum means
// anything.
void Gauge::Add(std::int64_t n) { cells_[threadCell(kCells)].v.fetch_add(n, std::memory_order_relaxed); }

std::int64_t Gauge::Value() const {
    std::int64_t sum = 0;
    for (const auto& c : cells_) sum += c.v.load(std::memory_order_relaxed);
    return sum;
}

Histogram::Histogram(std::initializer_list<double> boundsSeconds) {
    for (double b : boundsSeconds) {
        if (n_ == kMaxBuckets) break;
        bounds_[n_] = b;
        // Rounds rather than truncates, so a product just under a whole nanosecond does not lower
        // the bound.
        boundsNs_[n_] = static_cast<std::int64_t>(std::llround(b * 1e9));
        ++n_;
    }
}

void Histogram::Observe(std::chrono::nanoseconds d) {
    // A negative duration counts as zero; cast to unsigned, it would add a huge amount to the sum.
    std::int64_t ns = d.count() < 0 ? 0 : d.count();
    std::size_t i = 0;
    while (i < n_ && ns > boundsNs_[i]) ++i;
    // Bounds are inclusive, as "le" requires. With the default bounds 0.7 ms passes 500000 ns,
    // stops at 1000000 ns and lands in bucket 1; above 10 s, i reaches n_, the overflow slot.
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::uint64_t Histogram::Count() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i <= n_; ++i) n += buckets_[i].load(std::memory_order_relaxed);
    return n;
}

void Histogram::Write(Writer& w, std::string_view name, const std::vector<Label>& labels) const {
    std::string bucket = std::string(name) + "_bucket";
    std::vector<Label> withLe = labels;
    withLe.emplace_back("le", "");
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i <= n_; ++i) {
        // Slots holding 2, 3 and 1 are written as 2, 5 and 6. The final total also serves as
        // _count, so it equals the +Inf bucket even while other threads observe.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        le.clear();
        if (i == n_) le = "+Inf";
        else appendNumber(le, bounds_[i]);
        // The label only views le, so it is set again after each change, and le must outlive the
        // Sample call.
        withLe.back().second = le;
        w.Sample(bucket, withLe, static_cast<double>(cumulative));
    }
    w.Sample(std::string(name) + "_sum", labels, static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9);
    w.Sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

void Registry::Add(std::function<void(Writer&)> collector) {
    std::lock_guard g(mu_);
    collectors_.push_back(std::move(collector));
}

std::string Registry::Expose() const {
    Writer w;
    std::lock_guard g(mu_);
    // Collectors run under the lock, so none may call Add or Expose on this registry.
    for (const auto& c : collectors_) c(w);
    return w.Take();
}

}  // namespace metrics
