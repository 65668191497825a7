/*
 * Builds UUID texts from 16 raw bytes, which either come straight from the kernel's random source
 * or are laid out from a timestamp, a clock sequence and a node id. The time-based kind shares one
 * process-wide state behind a mutex, seeded on first use. As its sequence and node then stay
 * fixed, uniqueness rests on a timestamp that strictly grows.
 */
#include "service/registry/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace service::registry {

namespace {

using Bytes = std::array<uint8_t, 16>;

// Fills `out` from the kernel's CSPRNG; aborts if it is unavailable, since
// identifiers must never be guessable or repeated.
void RandomBytes(uint8_t* out, size_t n) {
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // carries on with the rest.
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

std::string Format(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0f];
  }
  return s;
}

// 100 ns intervals between 1582-10-15 00:00 UTC and 1970-01-01 00:00 UTC.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

struct TimeState {
  std::mutex mu;
  bool ready = false;
  uint64_t last = 0;
  uint16_t clock_seq = 0;
  std::array<uint8_t, 6> node{};
};

// A function-local static is constructed on the first call, and the language makes that
// thread-safe.
TimeState& State() {
  static TimeState s;
  return s;
}

}  // namespace

std::string NewRandomUUID() {
  Bytes b;
  RandomBytes(b.data(), b.size());
  // The high four bits carry the version and the top two bits of byte 8 the variant: 0xab becomes
  // 0x4b here, and 0xff becomes 0xbf below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Format(b);
}

std::string NewTimeUUID() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint64_t now =
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100) +
      kGregorianOffset;
  uint64_t ts;
  uint16_t seq;
  std::array<uint8_t, 6> node;
  {
    TimeState& st = State();
    std::lock_guard lock(st.mu);
    if (!st.ready) {
      uint8_t seed[8];
      RandomBytes(seed, sizeof seed);
      // Only 14 bits are kept, since the variant takes the top two bits of byte 8.
      st.clock_seq = static_cast<uint16_t>((seed[0] << 8 | seed[1]) & 0x3fff);
      for (size_t i = 0; i < 6; ++i) st.node[i] = seed[2 + i];
      st.node[0] |= 0x01;  // multicast bit: not a hardware address
      st.ready = true;
    }
    // Same tick or a clock step back: move past the last value handed out.
    if (now <= st.last) now = st.last + 1;
    st.last = now;
    ts = now;
    seq = st.clock_seq;
    node = st.node;
  }
  Bytes b;
  // The low part of the timestamp comes first, so the texts do not sort by time:
  // 0x01B21DD213814000 is written as 13814000-1dd2-11b2, where the leading 1 of the third group is
  // the version.
  uint32_t time_low = static_cast<uint32_t>(ts & 0xffffffffULL);
  uint16_t time_mid = static_cast<uint16_t>((ts >> 32) & 0xffff);
  uint16_t time_hi = static_cast<uint16_t>((ts >> 48) & 0x0fff);
  b[0] = static_cast<uint8_t>(time_low >> 24);
  b[1] = static_cast<uint8_t>(time_low >> 16);
  b[2] = static_cast<uint8_t>(time_low >> 8);
  b[3] = static_cast<uint8_t>(time_low);
  b[4] = static_cast<uint8_t>(time_mid >> 8);
  b[5] = static_cast<uint8_t>(time_mid);
  b[6] = static_cast<uint8_t>(0x10 | (time_hi >> 8));
  b[7] = static_cast<uint8_t>(time_hi);
  b[8] = static_cast<uint8_t>(0x80 | (seq >> 8));
  b[9] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < 6; ++i) b[10 + i] = node[i];
  return Format(b);
}

}  // namespace service::registry
