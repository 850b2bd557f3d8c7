/*
 * Checks the text that histograms, samples and registered collectors write through a Writer, and
 * that counters and gauges stay exact under concurrent use.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Histogram, CumulativeBucketsSumAndCount) {
    metrics::Histogram h({0.001, 0.01, 0.1});
    // The values are 0.0005, 0.001, 0.002, 0.05 and 3 seconds. Buckets are cumulative, so the
    // counts run 2, 3, 4, 5, with the 3 seconds just in +Inf; the sum is 3.0535.
    for (std::chrono::nanoseconds d : {500us, 1000us, 2000us, 50000us, 3000000us}) h.Observe(d);
    metrics::Writer w;
    h.Write(w, "t_seconds", {{"route", "/a"}});
    EXPECT_EQ(w.Text(),
              "t_seconds_bucket{route=\"/a\",le=\"0.001\"} 2\n"  // a bound holds values equal to it
              "t_seconds_bucket{route=\"/a\",le=\"0.01\"} 3\n"
              "t_seconds_bucket{route=\"/a\",le=\"0.1\"} 4\n"
              "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 5\n"
              "t_seconds_sum{route=\"/a\"} 3.0535\n"
              "t_seconds_count{route=\"/a\"} 5\n");
}

TEST(Writer, EscapesLabelValuesAndHelp) {
    metrics::Writer w;
    w.Family("x_total", "counter", "a \\ b\nc");
    // Label values also escape the double quote, since it would end the value.
    w.Sample("x_total", {{"v", "q\"u\\o\nte"}}, 3);
    EXPECT_EQ(w.Text(), "# HELP x_total a \\\\ b\\nc\n# TYPE x_total counter\nx_total{v=\"q\\\"u\\\\o\\nte\"} 3\n");
}

// Updates from many threads at once lose nothing.
TEST(Gauge, ConcurrentUpdatesAddUp) {
    metrics::Gauge g;
    metrics::Counter c;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Each turn nets 1, so 8 threads of 10000 turns give 80000.
                g.Add(2);
                g.Sub(1);
                c.Add();
            }
        });
    // All threads must finish before the totals are read.
    for (auto& t : ts) t.join();
    EXPECT_EQ(g.Value(), 80000);
    EXPECT_EQ(c.Value(), 80000u);
}

TEST(Registry, CollectorsInOrder) {
    metrics::Registry r;
    // Output follows the order of registration.
    r.Add([](metrics::Writer& w) { w.Sample("a", {}, 1); });
    r.Add([](metrics::Writer& w) { w.Sample("b", {}, 0.25); });
    EXPECT_EQ(r.Expose(), "a 1\nb 0.25\n");
}

}  // namespace
