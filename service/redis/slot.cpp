/*
 * Works out where a command belongs in a cluster: which of its arguments are keys, and which slot
 * a key hashes to. CommandKeyIndexes chooses the positions by the upper-cased command name, and
 * KeySlot reduces a key to its tag before taking Crc16 modulo the slot count. The functions keep
 * no state; the checksum table is built at compile time.
 */
#include "service/redis/slot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

namespace service::redis {

namespace {

// Entry i is what byte i leaves after eight shifts, with the polynomial folded in whenever a set
// top bit is shifted out. Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts and ends as
// 0x1021 after the eighth.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

std::string UpperName(const Command& cmd) {
  std::string name = cmd.empty() ? std::string() : cmd[0];
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

template <class Names>
bool OneOf(const std::string& name, const Names& names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A braced list cannot deduce Names, so it needs this overload. The explicit template argument
// selects the template above; without it the function would call itself.
bool OneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  return OneOf<std::initializer_list<std::string_view>>(name, names);
}

// Commands whose every argument is a key.
constexpr std::string_view kAllArgsKeys[] = {"DEL",     "EXISTS",      "UNLINK",      "TOUCH",
                                             "MGET",    "WATCH",       "SINTER",      "SUNION",
                                             "SDIFF",   "SINTERSTORE", "SUNIONSTORE", "SDIFFSTORE",
                                             "PFCOUNT", "PFMERGE",     "RENAME",      "RENAMENX"};

// Blocking pops: keys, then a timeout.
constexpr std::string_view kKeysThenTimeout[] = {"BLPOP", "BRPOP", "BZPOPMIN", "BZPOPMAX"};

// Commands that name no key; they may run on any node.
constexpr std::string_view kKeyless[] = {
    "PING",    "ECHO",     "INFO",     "CLUSTER", "TIME",      "DBSIZE",    "COMMAND", "CONFIG",
    "CLIENT",  "SCRIPT",   "FLUSHALL", "FLUSHDB", "RANDOMKEY", "SCAN",      "KEYS",    "WAIT",
    "MULTI",   "EXEC",     "DISCARD",  "ASKING",  "READONLY",  "READWRITE", "AUTH",    "SELECT",
    "PUBLISH", "LASTSAVE", "SAVE",     "BGSAVE",  "ROLE",      "HELLO",     "QUIT",    "SLOWLOG",
    "DEBUG",   "FUNCTION", "ACL",      "LATENCY", "MODULE",    "SWAPDB",    "MEMORY",  "OBJECT"};

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    // The top byte of the running value, mixed with the input byte, picks the entry that stands
    // for eight single-bit steps.
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // An empty tag does not count: in "foo{}{bar}" open is 3 and close is 4, so the whole key is
    // hashed. In "{user1000}.following" they are 0 and 9, which leaves "user1000".
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlotCount;
}

std::vector<size_t> CommandKeyIndexes(const Command& cmd) {
  std::vector<size_t> keys;
  if (cmd.size() < 2) return keys;
  const std::string name = UpperName(cmd);
  // Must come before the kKeyless test, because that list holds both names too and would return no
  // key.
  if (OneOf(name, {"MEMORY", "OBJECT"})) {
    // MEMORY USAGE key, OBJECT ENCODING key: the key follows the subcommand.
    if (cmd.size() >= 3) keys.push_back(2);
    return keys;
  }
  if (OneOf(name, kKeyless)) return keys;
  if (OneOf(name, kAllArgsKeys)) {
    for (size_t i = 1; i < cmd.size(); ++i) keys.push_back(i);
  } else if (OneOf(name, kKeysThenTimeout)) {
    for (size_t i = 1; i + 1 < cmd.size(); ++i) keys.push_back(i);
  } else if (OneOf(name, {"MSET", "MSETNX"})) {
    // Keys and values alternate, so MSET a 1 b 2 gives 1 and 3.
    for (size_t i = 1; i < cmd.size(); i += 2) keys.push_back(i);
  } else if (OneOf(name, {"EVAL", "EVALSHA", "EVAL_RO", "EVALSHA_RO", "FCALL", "FCALL_RO"})) {
    size_t count = 0;
    // The argument at 2 is the key count and the keys start at 3: EVAL script 2 a b arg gives 3
    // and 4. Text that is not a number leaves count at 0, and so no keys.
    if (cmd.size() > 2) std::from_chars(cmd[2].data(), cmd[2].data() + cmd[2].size(), count);
    for (size_t i = 3; i < cmd.size() && i < 3 + count; ++i) keys.push_back(i);
  } else {
    // Any other name is taken to have a single key as its first argument, as GET and HSET do.
    keys.push_back(1);
  }
  return keys;
}

bool IsCountingMultiKeyCommand(const Command& cmd) {
  return OneOf(UpperName(cmd), {"DEL", "EXISTS", "UNLINK", "TOUCH"});
}

}  // namespace service::redis
