/*
 * Reads, makes and writes the trace ids a request carries. StartSpan takes the trace id and flags
 * from a valid header or makes new ones, then stores them in the ContextValues with a fresh span
 * id; OutgoingTraceparent later builds the header for further calls from those same values. The
 * incoming parent id is checked but not kept in the values.
 */
#include "service/context/trace.h"

#include <cstdint>
#include <random>

namespace service::trace {

namespace {

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// A valid id field: `size` lower-case hex digits, not all zero.
bool IsId(std::string_view s, size_t size) {
  return s.size() == size && IsLowerHex(s) && !AllZero(s);
}

uint64_t NextRandom() {
  // One generator per thread: requests make ids on many workers at once.
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return gen();
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Going from the top four bits down writes 16 digits with leading zeros kept, so 0x1f ends in
  // "001f".
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xf];
}

// `words` random 64-bit words as hex; an all-zero draw is drawn again.
std::string RandomHex(int words) {
  // Needs `words` of at least 1: an empty string counts as all zero and would be drawn again
  // without end.
  for (;;) {
    std::string out;
    out.reserve(static_cast<size_t>(words) * 16);
    for (int i = 0; i < words; ++i) AppendHex(out, NextRandom());
    if (!AllZero(out)) return out;
  }
}

}  // namespace

std::optional<TraceParent> ParseTraceparent(std::string_view header) {
  // version(2) - trace id(32) - parent id(16) - flags(2)
  constexpr size_t kSize = 2 + 1 + 32 + 1 + 16 + 1 + 2;
  // The dash positions follow from the field sizes: 2, then 2 + 1 + 32 = 35, then 35 + 1 + 16 =
  // 52. Checking the size of 55 first keeps the indexing in range.
  if (header.size() != kSize || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  if (header.substr(0, 2) != "00") return std::nullopt;
  std::string_view trace = header.substr(3, 32);
  std::string_view parent = header.substr(36, 16);
  std::string_view flags = header.substr(53, 2);
  if (!IsId(trace, 32) || !IsId(parent, 16) || !IsLowerHex(flags)) return std::nullopt;
  return TraceParent{std::string(trace), std::string(parent), std::string(flags)};
}

std::string NewTraceID() { return RandomHex(2); }

std::string NewSpanID() { return RandomHex(1); }

bool IsTraceID(std::string_view id) { return IsId(id, 32); }

bool StartSpan(ContextValues& values, std::string_view header) {
  auto parent = ParseTraceparent(header);
  if (parent) {
    values.trace_id = std::move(parent->trace_id);
    values.trace_flags = std::move(parent->flags);
  } else {
    values.trace_id = NewTraceID();
    values.trace_flags = kNewTraceFlags;
  }
  values.span_id = NewSpanID();
  // Moving the strings out leaves the optional engaged, so this still tells whether the header was
  // valid.
  return parent.has_value();
}

std::string OutgoingTraceparent(const ContextValues& values) {
  if (!IsTraceID(values.trace_id) || !IsId(values.span_id, 16)) return {};
  std::string flags = values.trace_flags;
  if (flags.size() != 2 || !IsLowerHex(flags)) flags = kNewTraceFlags;
  return "00-" + values.trace_id + "-" + values.span_id + "-" + flags;
}

}  // namespace service::trace
