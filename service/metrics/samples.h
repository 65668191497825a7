#pragma once

// Reading an exposition back, as a scrape would see it: the tests of every
// counting module assert on these rather than on handles.

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

#include "service/metrics/metrics.h"

namespace service::metrics {

// Every sample of exposition text: the series as written (name and labels)
// to its value.
inline std::map<std::string, double> ParseSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

inline std::map<std::string, double> Samples(const Registry& registry) {
  return ParseSamples(registry.Expose());
}

// The value of `series`, or `absent` when it is not exposed.
inline double SampleOr(const std::map<std::string, double>& samples, const std::string& series,
                       double absent) {
  auto it = samples.find(series);
  return it == samples.end() ? absent : it->second;
}

// The series starting with `prefix` whose value differs between two
// readings, with the difference; a series gone by the second reading moved
// by minus its value.
inline std::map<std::string, double> Moved(const std::map<std::string, double>& before,
                                           const std::map<std::string, double>& after,
                                           const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& [series, value] : after) {
    if (series.rfind(prefix, 0) != 0) continue;
    const double was = SampleOr(before, series, 0);
    if (value != was) out[series] = value - was;
  }
  for (const auto& [series, value] : before) {
    if (series.rfind(prefix, 0) == 0 && !after.contains(series)) out[series] = -value;
  }
  return out;
}

// For each of `values`, the value of `family{label="value"}`, or `absent`.
inline std::map<std::string, double> ByLabel(const std::map<std::string, double>& samples,
                                             const std::string& family, const std::string& label,
                                             std::initializer_list<const char*> values,
                                             double absent) {
  std::map<std::string, double> out;
  for (const char* v : values) {
    out[v] = SampleOr(samples, family + "{" + label + "=\"" + v + "\"}", absent);
  }
  return out;
}

}  // namespace service::metrics
