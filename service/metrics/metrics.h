#pragma once

// Prometheus metrics: families with fixed label names, children that are
// counted into with atomics, and the text exposition format 0.0.4.
//
// Usage: register a family once (at construction of the code that counts),
// take the child for each label combination once, keep both, and count into
// the child on the hot path:
//
//   auto requests = registry->Counter("driver_http_requests_total",
//                                     "HTTP requests answered.",
//                                     {"route", "method", "code"});
//   metrics::Counter& ok = requests->With({"/driver/driver/:id", "GET", "2xx"});
//   ok.Inc();
//
// Naming (Prometheus conventions): callers choose the "driver_" prefix; base
// units; counters end in "_total", durations are "_seconds", sizes
// "_bytes". A name or label name that breaks the Prometheus grammar, a
// counter without "_total", a reserved label name ("le" outside histograms,
// "__" prefixed) or a name registered twice with another kind, other labels
// or other buckets is a programming error: the registry aborts with a
// message, so it shows in the first test that registers it. Registering a
// family again as it stands answers the family already there, so several
// objects of one kind (two database clients, say) count into one family.
//
// Label sets are bounded: a family holds at most `Registry::max_children`
// label combinations (500 by default). With() past the bound answers one
// shared child whose every label value is "other", so a caller that feeds
// unbounded values (paths, user input) degrades into one series instead of
// exhausting memory. With() with the wrong number of values answers that
// child as well.
//
// Threads: Inc/Set/Add/Observe are lock-free atomics; With() takes the
// family's lock (keep its result). Families and children live as long as
// the family's shared_ptr; the registry holds one too.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service::metrics {

using LabelValues = std::vector<std::string>;

// A monotonic count. Inc with a negative amount is ignored.
class Counter {
 public:
  void Inc(double n = 1);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double n);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, in base units).
class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double>* bounds_;                // owned by the family
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds, then +Inf
  std::atomic<double> sum_{0};
};

// Bucket bounds for request and call latencies (seconds).
const std::vector<double>& DefaultLatencyBuckets();

enum class Type { kCounter, kGauge, kHistogram };

namespace detail {
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Type type)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), type_(type) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }
  Type GetType() const { return type_; }
  // Appends the samples of this family (without HELP/TYPE lines).
  virtual void WriteSamples(std::string& out) const = 0;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  Type type_;
};
}  // namespace detail

// The children of one metric: one per label combination.
template <class T>
class Family : public detail::FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels, Type type,
         size_t max_children, std::vector<double> bounds = {});

  // The child for `values` (one per label name, in order), created on first
  // use; see the header comment for the bound. The reference stays valid
  // while the family lives.
  T& With(const LabelValues& values);
  // The child of a family without labels.
  T& Get() { return With({}); }
  // Label combinations held now, the "other" child included.
  size_t Size() const;
  const std::vector<double>& Bounds() const { return bounds_; }

  void WriteSamples(std::string& out) const override;

 private:
  T& OverflowLocked();
  std::unique_ptr<T> Make() const;

  const size_t max_children_;
  const std::vector<double> bounds_;  // histograms only
  mutable std::shared_mutex mu_;
  std::map<LabelValues, std::unique_ptr<T>> children_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// One sample of a callback metric: label values (one per label name) and
// the value.
struct Sample {
  LabelValues labels;
  double value = 0;
};
// Read at every scrape, on the scraping thread; must be cheap and must not
// outlive what it reads: capture a weak_ptr, or Remove() the metric first.
using Collect = std::function<std::vector<Sample>()>;

class Registry {
 public:
  static constexpr size_t kDefaultMaxChildren = 500;
  explicit Registry(size_t max_children = kDefaultMaxChildren) : max_children_(max_children) {}

  std::shared_ptr<CounterFamily> Counter(const std::string& name, const std::string& help,
                                         std::vector<std::string> labels = {});
  std::shared_ptr<GaugeFamily> Gauge(const std::string& name, const std::string& help,
                                     std::vector<std::string> labels = {});
  // `bounds`: increasing upper bounds; +Inf is implied.
  std::shared_ptr<HistogramFamily> Histogram(const std::string& name, const std::string& help,
                                             std::vector<std::string> labels,
                                             std::vector<double> bounds = DefaultLatencyBuckets());

  // Metrics whose samples are read at scrape time (pool sizes, queue depths,
  // process figures). `type` is kCounter or kGauge.
  void Callback(const std::string& name, const std::string& help, Type type,
                std::vector<std::string> labels, Collect collect);
  // Shorthands for one value without labels.
  void CallbackGauge(const std::string& name, const std::string& help,
                     std::function<double()> read);
  void CallbackCounter(const std::string& name, const std::string& help,
                       std::function<double()> read);

  // Drops a metric (of any kind); the next scrape no longer shows it.
  void Remove(const std::string& name);

  // Every metric in the text exposition format 0.0.4, sorted by name.
  std::string Expose() const;

 private:
  void Add(std::shared_ptr<detail::FamilyBase> family);
  // The registered family of that name when it matches `family` (kind,
  // labels, bounds), else `family` newly added.
  template <class T>
  std::shared_ptr<Family<T>> Reuse(std::shared_ptr<Family<T>> family);
  size_t max_children_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::FamilyBase>> families_;
};

// A counter family of one label whose values are a fixed list, each child
// taken once: Inc(i) counts into the child of `values[i]`, lock-free.
template <size_t N>
class CounterByLabel {
 public:
  CounterByLabel(Registry& registry, const std::string& name, const std::string& help,
                 const std::string& label, const std::array<const char*, N>& values)
      : family_(registry.Counter(name, help, {label})) {
    for (size_t i = 0; i < N; ++i) children_[i] = &family_->With({values[i]});
  }
  void Inc(size_t i, double n = 1) { children_[i]->Inc(n); }

 private:
  std::shared_ptr<CounterFamily> family_;
  std::array<Counter*, N> children_{};
};

// The content type of Registry::Expose's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Prometheus grammar: [a-zA-Z_:][a-zA-Z0-9_:]* for metric names,
// [a-zA-Z_][a-zA-Z0-9_]* (not "__"-prefixed) for label names.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// Text-format escaping: label values escape backslash, double quote and
// line feed; help text backslash and line feed.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// A sample value as the text format writes it ("+Inf", "NaN", shortest
// round-trip decimal otherwise).
std::string FormatValue(double v);

// The conventional process_* metrics, read from /proc/self at scrape time.
void RegisterProcessMetrics(Registry& registry);

}  // namespace service::metrics
