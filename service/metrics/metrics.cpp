/*
 * Keeps counters, gauges and histograms in memory and renders them in the Prometheus text format.
 * A registry maps each name to a family, a family maps each set of label values to a child, and
 * the child holds atomics that are updated without a lock. Finding an existing child takes a
 * shared lock, creating one an exclusive lock. Exposition copies the list of families under the
 * registry's lock, then has each write its samples. Mistakes in registration abort the process,
 * while a wrong number of label values falls back to an overflow child.
 */
#include "service/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <utility>

namespace service::metrics {

namespace {

// A failed exchange reloads cur with the present value, so the retry adds to that and no
// concurrent addition is lost. Relaxed order is enough, as the number guards no other data.
void AddAtomic(std::atomic<double>& a, double n) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) {
  }
}

[[noreturn]] void Misuse(const std::string& name, const char* what) {
  std::fprintf(stderr, "metrics: %s: %s\n", name.c_str(), what);
  std::abort();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"` without the closing brace, or "" for no labels and no extra.
void WriteLabels(std::string& out, const std::vector<std::string>& names, const LabelValues& values,
                 std::string_view extra_name = {}, std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  // The extra pair goes last and its value is not escaped; callers here pass a formatted bound or
  // +Inf, which need no escaping.
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

void WriteSample(std::string& out, std::string_view name, std::string_view suffix,
                 const std::vector<std::string>& names, const LabelValues& values, double v,
                 std::string_view extra_name = {}, std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  WriteLabels(out, names, values, extra_name, extra_value);
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

void CheckNames(const std::string& name, const std::vector<std::string>& labels, Type type) {
  if (!ValidMetricName(name)) Misuse(name, "invalid metric name");
  if (type == Type::kCounter && !EndsWith(name, "_total")) {
    Misuse(name, "a counter's name ends in _total");
  }
  if (type != Type::kCounter && EndsWith(name, "_total")) {
    Misuse(name, "only counters end in _total");
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!ValidLabelName(labels[i])) Misuse(name, "invalid label name");
    // Histograms write le themselves on each bucket line, so a caller's own le would appear twice.
    if (labels[i] == "le" || labels[i] == "quantile") Misuse(name, "reserved label name");
    for (size_t j = 0; j < i; ++j) {
      if (labels[i] == labels[j]) Misuse(name, "label name repeated");
    }
  }
}

class CallbackFamily : public detail::FamilyBase {
 public:
  CallbackFamily(std::string name, std::string help, std::vector<std::string> labels, Type type,
                 Collect collect)
      : FamilyBase(std::move(name), std::move(help), std::move(labels), type),
        collect_(std::move(collect)) {}
  void WriteSamples(std::string& out) const override {
    for (const Sample& s : collect_()) {
      // A sample whose values don't match the label names in number is dropped; the others are
      // still written.
      if (s.labels.size() != LabelNames().size()) continue;
      WriteSample(out, Name(), "", LabelNames(), s.labels, s.value);
    }
  }

 private:
  Collect collect_;
};

}  // namespace

void Counter::Inc(double n) {
  // Written as a negation so that NaN is refused along with zero and negative amounts; a counter
  // must not go down.
  if (!(n > 0)) return;
  AddAtomic(value_, n);
}

void Gauge::Add(double n) { AddAtomic(value_, n); }

// Keeps the pointer to the bounds, so they must outlive the histogram and not change; a family
// passes its own bounds_. The one slot beyond the bounds takes values above the last.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_->size() && v > (*bounds_)[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AddAtomic(sum_, v);
}

// Turns per-bucket counts into running totals: 2, 1, 0, 3 becomes 2, 3, 3, 6. The slots and the
// sum are loaded one by one, so during concurrent observations the sum may not match the counts
// exactly.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& DefaultLatencyBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

template <class T>
Family<T>::Family(std::string name, std::string help, std::vector<std::string> labels, Type type,
                  size_t max_children, std::vector<double> bounds)
    : FamilyBase(std::move(name), std::move(help), std::move(labels), type),
      max_children_(max_children < 1 ? 1 : max_children),
      bounds_(std::move(bounds)) {}

template <class T>
std::unique_ptr<T> Family<T>::Make() const {
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_unique<T>(&bounds_);
  } else {
    return std::make_unique<T>();
  }
}

// Gives the shared child whose labels all read other. Needs mu_ held exclusively, as it may
// insert. With no label names the key is empty, so this is the family's single unlabelled child.
template <class T>
T& Family<T>::OverflowLocked() {
  LabelValues other(LabelNames().size(), "other");
  auto& child = children_[other];
  if (!child) child = Make();
  return *child;
}

// With max_children_ at 3, two distinct sets of values get children of their own; the third finds
// 2 + 1 >= 3 and goes to the other child, as does a list of the wrong length. A family without
// labels is exempt from the limit, having one possible key.
template <class T>
T& Family<T>::With(const LabelValues& values) {
  // Every request counts through here: a child that exists is found under
  // the shared lock, so callers on other threads never wait on each other.
  {
    std::shared_lock read(mu_);
    if (values.size() == LabelNames().size()) {
      auto it = children_.find(values);
      if (it != children_.end()) return *it->second;
    }
  }
  std::lock_guard lock(mu_);
  if (values.size() != LabelNames().size()) return OverflowLocked();
  // Looks again, because another thread may have added the child between the two locks.
  auto it = children_.find(values);
  if (it != children_.end()) return *it->second;
  // One slot stays for the "other" child.
  if (children_.size() + 1 >= max_children_ && !LabelNames().empty()) return OverflowLocked();
  auto& child = children_[values];
  child = Make();
  return *child;
}

template <class T>
size_t Family<T>::Size() const {
  std::shared_lock lock(mu_);
  return children_.size();
}

template <class T>
void Family<T>::WriteSamples(std::string& out) const {
  std::shared_lock lock(mu_);
  for (const auto& [values, child] : children_) {
    if constexpr (std::is_same_v<T, Histogram>) {
      Histogram::Snapshot s = child->Read();
      for (size_t i = 0; i < bounds_.size(); ++i) {
        WriteSample(out, Name(), "_bucket", LabelNames(), values, double(s.cumulative[i]), "le",
                    FormatValue(bounds_[i]));
      }
      // The last running total serves both +Inf and _count, so the two agree even while other
      // threads observe.
      const double count = double(s.cumulative.back());
      WriteSample(out, Name(), "_bucket", LabelNames(), values, count, "le", "+Inf");
      WriteSample(out, Name(), "_sum", LabelNames(), values, s.sum);
      WriteSample(out, Name(), "_count", LabelNames(), values, count);
    } else {
      WriteSample(out, Name(), "", LabelNames(), values, child->Value());
    }
  }
}

// The member templates are defined in this file, so a family of another child type needs its own
// line here to link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

void Registry::Add(std::shared_ptr<detail::FamilyBase> family) {
  std::lock_guard lock(mu_);
  if (!families_.emplace(family->Name(), family).second) {
    Misuse(family->Name(), "registered twice");
  }
}

// Returns the family already registered under the name when type, label names and bounds agree, so
// separate callers can share it; the new one is then discarded and the first help text stays. The
// cast gives null for a callback family or another child type, which aborts.
template <class T>
std::shared_ptr<Family<T>> Registry::Reuse(std::shared_ptr<Family<T>> family) {
  std::lock_guard lock(mu_);
  auto [it, added] = families_.emplace(family->Name(), family);
  if (added) return family;
  auto same = std::dynamic_pointer_cast<Family<T>>(it->second);
  if (!same || same->GetType() != family->GetType() || same->LabelNames() != family->LabelNames() ||
      same->Bounds() != family->Bounds()) {
    Misuse(family->Name(), "registered twice");
  }
  return same;
}

std::shared_ptr<CounterFamily> Registry::Counter(const std::string& name, const std::string& help,
                                                 std::vector<std::string> labels) {
  CheckNames(name, labels, Type::kCounter);
  return Reuse(std::make_shared<CounterFamily>(name, help, std::move(labels), Type::kCounter,
                                               max_children_));
}

std::shared_ptr<GaugeFamily> Registry::Gauge(const std::string& name, const std::string& help,
                                             std::vector<std::string> labels) {
  CheckNames(name, labels, Type::kGauge);
  return Reuse(
      std::make_shared<GaugeFamily>(name, help, std::move(labels), Type::kGauge, max_children_));
}

std::shared_ptr<HistogramFamily> Registry::Histogram(const std::string& name,
                                                     const std::string& help,
                                                     std::vector<std::string> labels,
                                                     std::vector<double> bounds) {
  CheckNames(name, labels, Type::kHistogram);
  if (bounds.empty()) Misuse(name, "a histogram needs bucket bounds");
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Observe stops at the first bound that is large enough, so bounds must rise; +Inf is refused
    // as the exposition adds that bucket itself.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      Misuse(name, "bucket bounds must be finite and increasing");
    }
  }
  return Reuse(std::make_shared<HistogramFamily>(name, help, std::move(labels), Type::kHistogram,
                                                 max_children_, std::move(bounds)));
}

void Registry::Callback(const std::string& name, const std::string& help, Type type,
                        std::vector<std::string> labels, Collect collect) {
  if (type == Type::kHistogram) Misuse(name, "callback metrics are counters or gauges");
  CheckNames(name, labels, type);
  Add(std::make_shared<CallbackFamily>(name, help, std::move(labels), type, std::move(collect)));
}

void Registry::CallbackGauge(const std::string& name, const std::string& help,
                             std::function<double()> read) {
  Callback(name, help, Type::kGauge, {}, [read = std::move(read)] {
    return std::vector<Sample>{{{}, read()}};
  });
}

void Registry::CallbackCounter(const std::string& name, const std::string& help,
                               std::function<double()> read) {
  Callback(name, help, Type::kCounter, {}, [read = std::move(read)] {
    return std::vector<Sample>{{{}, read()}};
  });
}

// Callers that still hold the family can go on using it, but it is no longer exposed. An unknown
// name does nothing.
void Registry::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  families_.erase(name);
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<detail::FamilyBase>> families;
  {
    std::lock_guard lock(mu_);
    families.reserve(families_.size());
    for (const auto& [name, f] : families_) families.push_back(f);
  }
  // Callbacks run outside the registry's lock so that they may register.
  std::string out;
  for (const auto& f : families) {
    out += "# HELP ";
    out += f->Name();
    out += ' ';
    out += EscapeHelp(f->Help());
    out += "\n# TYPE ";
    out += f->Name();
    out += ' ';
    out += TypeName(f->GetType());
    out += '\n';
    f->WriteSamples(out);
  }
  return out;
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Stricter than for metric names: no colon and no leading double underscore. Digits may not come
// first, so a1 passes and 1a does not.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Help text isn't quoted in the exposition, so quotes stay as they are; a raw newline would end
// the comment line early.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the shortest text that reads back as the same double: 0.0025 stays 0.0025, 7 is 7,
// 1000000 becomes 1e+06. Infinities and NaN are handled first because the format spells them
// differently from to_chars.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

}  // namespace service::metrics
