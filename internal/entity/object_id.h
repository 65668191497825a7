#pragma once

// Record identifiers: 12-byte object ids in the BSON ObjectId layout, written
// as 24 lowercase hexadecimal digits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace internal::entity {

// Bytes 0-3: seconds since the Unix epoch, big-endian; bytes 4-8: random,
// fixed for the generator; bytes 9-11: a big-endian counter that starts at a
// random value and grows by one per id (wrapping at 2^24). Thread-safe.
class ObjectIDGenerator {
 public:
  ObjectIDGenerator();  // random bytes and counter start from std::random_device

  std::string Next(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  std::array<uint8_t, 5> random_{};
  std::atomic<uint32_t> counter_{0};
};

// A new id from the process-wide generator.
std::string NewObjectID();

}  // namespace internal::entity
