#pragma once

// UUID texts in the canonical 36-character form (8-4-4-4-12 lower-case
// hexadecimal digits). Thread-safe.

#include <string>

namespace service::registry {

// A random (version 4) UUID from the operating system's CSPRNG.
std::string NewRandomUUID();

// A time-based (version 1) UUID: the current time in 100 ns steps since
// 1582-10-15, a random clock sequence and a random node id (multicast bit
// set, as for ids not taken from a network card). Never repeats within a
// process, even for calls within one clock tick.
std::string NewTimeUUID();

}  // namespace service::registry
