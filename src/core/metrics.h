// The process-wide metrics, rendered in the Prometheus text exposition format (version 0.0.4).
// Counters and histograms are updated where things happen; gauges (and counters kept elsewhere)
// are read by a function when the text is rendered, so that adding one is one AddGauge call.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamri::metrics {

// Label values, in the order of the family's label names.
using Labels = std::vector<std::string>;

// One value of a gauge family read at render time.
struct Sample {
  Labels labels;
  double value = 0;
};

class Counter {
 public:
  explicit Counter(std::vector<std::string> label_names) : label_names_(std::move(label_names)) {}
  void Inc(const Labels& values = {}, double n = 1);

 private:
  friend std::string Render();
  std::vector<std::string> label_names_;
  std::mutex mu_;
  std::map<Labels, double> values_;
};

class Histogram {
 public:
  // `buckets`: upper bounds in increasing order (the +Inf bucket is implied).
  Histogram(std::vector<std::string> label_names, std::vector<double> buckets)
      : label_names_(std::move(label_names)), bounds_(std::move(buckets)) {}
  void Observe(const Labels& values, double v);

 private:
  friend std::string Render();
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  std::mutex mu_;
  std::map<Labels, Series> series_;
};

// Bucket bounds in seconds for request latencies (1 ms to 10 s).
const std::vector<double>& LatencyBuckets();
// Bucket bounds in seconds for long jobs (100 ms to 1 h).
const std::vector<double>& JobBuckets();

// The family with this name, made on first use; later calls return the same object (the help,
// labels and buckets of the first call stand). Keep the reference: it lives as long as the process.
Counter& GetCounter(const std::string& name, const std::string& help,
                    std::vector<std::string> label_names = {});
Histogram& GetHistogram(const std::string& name, const std::string& help,
                        std::vector<std::string> label_names, std::vector<double> buckets);

// A value read when the metrics are rendered. A second call with the same name replaces the
// reader. Readers run on the thread that renders, must not block for long, and must cope with
// the thing they read being gone (return nothing then).
void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);
void AddGauge(const std::string& name, const std::string& help,
              std::vector<std::string> label_names, std::function<std::vector<Sample>()> read);
// The same for a total counted elsewhere (rendered with the counter type).
void AddCounterReader(const std::string& name, const std::string& help,
                      std::vector<std::string> label_names,
                      std::function<std::vector<Sample>()> read);
// Drops a reader (its owner is going away).
void RemoveReader(const std::string& name);

// Every family, sorted by name.
std::string Render();

}  // namespace tamri::metrics
