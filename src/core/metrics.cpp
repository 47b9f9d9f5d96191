#include "core/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace tamri::metrics {
namespace {

struct Reader {
  std::string type;  // "gauge" or "counter"
  std::vector<std::string> label_names;
  std::function<std::vector<Sample>()> read;
};

struct Family {
  std::string help;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Histogram> histogram;
  std::shared_ptr<Reader> reader;
};

struct RegistryState {
  std::mutex mu;
  std::map<std::string, Family> families;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState;  // never destroyed: used until exit
  return *state;
}

std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void EscapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// {a="x",b="y"} with an optional extra pair (the histogram's le); empty when there is nothing.
std::string LabelText(const std::vector<std::string>& names, const Labels& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i];
    out += "=\"";
    EscapeInto(out, i < values.size() ? std::string_view(values[i]) : std::string_view(), true);
    out += '"';
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  if (!out.empty()) out += '}';
  return out;
}

void Header(std::string& out, const std::string& name, const std::string& help,
            std::string_view type) {
  out += "# HELP " + name + " ";
  EscapeInto(out, help, false);
  out += fmt::format("\n# TYPE {} {}\n", name, type);
}

Family& FamilyLocked(const std::string& name, const std::string& help) {
  Family& f = State().families[name];
  if (f.help.empty()) f.help = help;
  return f;
}

void SetReader(const std::string& name, const std::string& help, std::string type,
               std::vector<std::string> label_names, std::function<std::vector<Sample>()> read) {
  auto reader =
      std::make_shared<Reader>(Reader{std::move(type), std::move(label_names), std::move(read)});
  std::lock_guard lock(State().mu);
  Family& f = FamilyLocked(name, help);
  f.help = help;
  f.reader = std::move(reader);
}

}  // namespace

void Counter::Inc(const Labels& values, double n) {
  std::lock_guard lock(mu_);
  values_[values] += n;
}

void Histogram::Observe(const Labels& values, double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  std::lock_guard lock(mu_);
  Series& s = series_[values];
  if (s.counts.empty()) s.counts.assign(bounds_.size() + 1, 0);
  s.counts[i]++;
  s.sum += v;
  s.count++;
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,    1,     2.5,  5,     10};
  return b;
}

const std::vector<double>& JobBuckets() {
  static const std::vector<double> b = {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
  return b;
}

Counter& GetCounter(const std::string& name, const std::string& help,
                    std::vector<std::string> label_names) {
  std::lock_guard lock(State().mu);
  Family& f = FamilyLocked(name, help);
  if (!f.counter) f.counter = std::make_unique<Counter>(std::move(label_names));
  return *f.counter;
}

Histogram& GetHistogram(const std::string& name, const std::string& help,
                        std::vector<std::string> label_names, std::vector<double> buckets) {
  std::lock_guard lock(State().mu);
  Family& f = FamilyLocked(name, help);
  if (!f.histogram)
    f.histogram = std::make_unique<Histogram>(std::move(label_names), std::move(buckets));
  return *f.histogram;
}

void AddGauge(const std::string& name, const std::string& help, std::function<double()> read) {
  SetReader(name, help, "gauge", {}, [read = std::move(read)] {
    return std::vector<Sample>{{{}, read()}};
  });
}

void AddGauge(const std::string& name, const std::string& help,
              std::vector<std::string> label_names, std::function<std::vector<Sample>()> read) {
  SetReader(name, help, "gauge", std::move(label_names), std::move(read));
}

void AddCounterReader(const std::string& name, const std::string& help,
                      std::vector<std::string> label_names,
                      std::function<std::vector<Sample>()> read) {
  SetReader(name, help, "counter", std::move(label_names), std::move(read));
}

void RemoveReader(const std::string& name) {
  std::lock_guard lock(State().mu);
  auto it = State().families.find(name);
  if (it != State().families.end()) it->second.reader.reset();
}

std::string Render() {
  // Take what to render under the registry lock, then read each family under its own lock
  // (readers run without any registry lock held, so that they may take their own).
  struct Item {
    std::string name;
    std::string help;
    Counter* counter;
    Histogram* histogram;
    std::shared_ptr<Reader> reader;
  };
  std::vector<Item> items;
  {
    std::lock_guard lock(State().mu);
    for (auto& [name, f] : State().families)
      items.push_back({name, f.help, f.counter.get(), f.histogram.get(), f.reader});
  }
  std::string out;
  for (const Item& it : items) {
    if (it.counter) {
      Header(out, it.name, it.help, "counter");
      std::lock_guard lock(it.counter->mu_);
      for (const auto& [labels, v] : it.counter->values_)
        out += it.name + LabelText(it.counter->label_names_, labels) + " " + Number(v) + "\n";
    } else if (it.histogram) {
      Header(out, it.name, it.help, "histogram");
      Histogram& h = *it.histogram;
      std::lock_guard lock(h.mu_);
      for (const auto& [labels, s] : h.series_) {
        uint64_t cumulative = 0;
        for (size_t i = 0; i <= h.bounds_.size(); ++i) {
          cumulative += s.counts[i];
          std::string le = i < h.bounds_.size() ? Number(h.bounds_[i]) : "+Inf";
          out += it.name + "_bucket" + LabelText(h.label_names_, labels, "le", le) + " " +
                 std::to_string(cumulative) + "\n";
        }
        std::string lt = LabelText(h.label_names_, labels);
        out += it.name + "_sum" + lt + " " + Number(s.sum) + "\n";
        out += it.name + "_count" + lt + " " + std::to_string(s.count) + "\n";
      }
    } else if (it.reader) {
      Header(out, it.name, it.help, it.reader->type);
      for (const Sample& s : it.reader->read())
        out += it.name + LabelText(it.reader->label_names, s.labels) + " " + Number(s.value) + "\n";
    }
  }
  return out;
}

}  // namespace tamri::metrics
