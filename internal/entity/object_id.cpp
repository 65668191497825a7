/*
 * Builds 24-digit ids from the given time, five bytes drawn once per generator and an atomic
 * counter; NewObjectID uses one generator for the whole process, created on its first call.
 */
#include "internal/entity/object_id.h"

#include <random>

namespace internal::entity {

ObjectIDGenerator::ObjectIDGenerator() {
  std::random_device rd;
  // Only the low 40 of these 64 bits end up in random_.
  uint64_t bits = (static_cast<uint64_t>(rd()) << 32) | rd();
  for (auto& b : random_) {
    b = static_cast<uint8_t>(bits & 0xff);
    bits >>= 8;
  }
  counter_.store(rd() & 0xffffff);
}

std::string ObjectIDGenerator::Next(std::chrono::system_clock::time_point now) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Relaxed order is enough, as only distinct counts matter; the 32-bit counter wraps at a
  // multiple of 2^24, so the masked value runs on without a jump.
  const uint32_t count = counter_.fetch_add(1, std::memory_order_relaxed) & 0xffffff;

  std::array<uint8_t, 12> b{};
  b[0] = static_cast<uint8_t>(secs >> 24);
  b[1] = static_cast<uint8_t>(secs >> 16);
  b[2] = static_cast<uint8_t>(secs >> 8);
  b[3] = static_cast<uint8_t>(secs);
  for (size_t i = 0; i < random_.size(); ++i) b[4 + i] = random_[i];
  b[9] = static_cast<uint8_t>(count >> 16);
  b[10] = static_cast<uint8_t>(count >> 8);
  b[11] = static_cast<uint8_t>(count);

  std::string out(24, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return out;
}

std::string NewObjectID() {
  static ObjectIDGenerator generator;
  return generator.Next();
}

}  // namespace internal::entity
