// Numeric parameter conversion (exact decimals over GMP) beside the same
// arithmetic in plain doubles, in one run: a value through all four bounds,
// `fixed` and `mod`, and a value with no description at all.
//
// Usage: convert_bench [--benchmark_* flags of Google Benchmark]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "internal/bll/convert_value.h"

namespace {

const nlohmann::json kFull = {
    {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4000}}},
    {"fixed", 2},
    {"mod", "0.5"}};

void BM_ConvertFull(benchmark::State& state) {
  const nlohmann::json value = 33.33;
  for (auto _ : state) benchmark::DoNotOptimize(internal::bll::convertValue(kFull, value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertFull);

void BM_ConvertBare(benchmark::State& state) {
  const nlohmann::json desc = nlohmann::json::object();
  const nlohmann::json value = 7;
  for (auto _ : state) benchmark::DoNotOptimize(internal::bll::convertValue(desc, value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertBare);

// The baseline: the same steps in doubles, reading the same JSON members.
void BM_DoublesFull(benchmark::State& state) {
  const nlohmann::json value = 33.33;
  for (auto _ : state) {
    const auto& tv = kFull["tagValue"];
    double w = value.get<double>();
    const double lo = tv["minValue"].get<double>(), hi = tv["maxValue"].get<double>();
    const double rlo = tv["minRaw"].get<double>(), rhi = tv["maxRaw"].get<double>();
    w = std::clamp(w, lo, hi);
    w = (w - lo) / (hi - lo) * (rhi - rlo) + rlo;
    const double p = std::pow(10.0, kFull["fixed"].get<double>());
    w = std::round(w * p) / p;
    w *= std::stod(kFull["mod"].get<std::string>());
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoublesFull);

}  // namespace

BENCHMARK_MAIN();
