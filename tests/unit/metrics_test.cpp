#include "core/metrics.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tamri {
namespace {

// Every kind of family, with label values that need escaping, renders as text that promtool
// accepts (lint included: help texts, counter names ending in _total, base units).
TEST(MetricsTest, RenderedTextPassesPromtool) {
  auto& c = metrics::GetCounter("tamri_test_events_total", "Test events by kind", {"kind"});
  c.Inc({"plain"});
  c.Inc({"quote\" back\\slash\nnewline"}, 2);
  auto& h =
      metrics::GetHistogram("tamri_test_duration_seconds", "Test durations", {"step"}, {0.1, 1});
  h.Observe({"a"}, 0.05);
  h.Observe({"a"}, 0.5);
  h.Observe({"a"}, 7);
  metrics::AddGauge("tamri_test_level", "A test level", [] { return 3.5; });
  metrics::AddGauge("tamri_test_items", "Test items by state", {"state"}, [] {
    return std::vector<metrics::Sample>{{{"open"}, 2}, {{"closed"}, 0}};
  });
  metrics::AddCounterReader("tamri_test_kept_total", "A total counted elsewhere", {}, [] {
    return std::vector<metrics::Sample>{{{}, 12}};
  });
  std::string text = metrics::Render();
  EXPECT_NE(text.find("tamri_test_events_total{kind=\"plain\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(tamri_test_events_total{kind="quote\" back\\slash\nnewline"} 2)"),
            std::string::npos)
      << text;
  // Buckets are cumulative and end with +Inf = count.
  EXPECT_NE(text.find("tamri_test_duration_seconds_bucket{step=\"a\",le=\"0.1\"} 1\n"
                      "tamri_test_duration_seconds_bucket{step=\"a\",le=\"1\"} 2\n"
                      "tamri_test_duration_seconds_bucket{step=\"a\",le=\"+Inf\"} 3\n"
                      "tamri_test_duration_seconds_sum{step=\"a\"} 7.55\n"
                      "tamri_test_duration_seconds_count{step=\"a\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE tamri_test_level gauge\ntamri_test_level 3.5\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tamri_test_kept_total counter\ntamri_test_kept_total 12\n"),
            std::string::npos);
  std::string out;
  EXPECT_TRUE(testing::PromtoolAccepts(text, &out)) << out << "\n" << text;

  // A reader replaced under the same name, and one removed.
  metrics::AddGauge("tamri_test_level", "A test level", [] { return 4.0; });
  metrics::RemoveReader("tamri_test_items");
  text = metrics::Render();
  EXPECT_NE(text.find("tamri_test_level 4\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tamri_test_items{"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamri
