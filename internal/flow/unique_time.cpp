/*
 * Makes start timestamps by keeping the millisecond of a clock reading and filling the digits
 * below it from process-wide state, and prints such timestamps as text. The state is created on
 * first use and shared by all threads through an atomic counter.
 */
#include "internal/flow/unique_time.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>

namespace internal::flow {

namespace {

struct ProcessParts {
  int64_t number;
  std::atomic<uint32_t> counter;
};

ProcessParts& Parts() {
  // Allocated once and not deleted, so it stays usable while other statics are destroyed.
  static ProcessParts* parts = [] {
    std::random_device rd;
    auto* p = new ProcessParts{static_cast<int64_t>(rd() & 0xff) % 99, {}};
    p->counter.store(static_cast<uint32_t>(rd()));
    return p;
  }();
  return *parts;
}

}  // namespace

Nanos UniqueTime(Nanos now) {
  ProcessParts& p = Parts();
  const int64_t count = p.counter.fetch_add(1, std::memory_order_relaxed) % 9999;
  int64_t ns = now.time_since_epoch().count();
  ns -= ns % 1000000;
  // At most 98 * 10000 + 9998 = 989998, below one million, so the millisecond is not disturbed.
  return Nanos(std::chrono::nanoseconds(ns + p.number * 10000 + count));
}

Nanos UniqueTime() {
  return UniqueTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string FormatRFC3339Nano(Nanos t) {
  // Floor, not truncation, keeps the fraction non-negative for times before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t frac = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                abs % 3600 / 60);
  return out + buf;
}

}  // namespace internal::flow
