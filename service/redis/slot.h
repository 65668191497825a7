#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "service/redis/reply.h"

namespace service::redis {

inline constexpr int kSlotCount = 16384;

// CRC16 (XMODEM: polynomial 0x1021, initial value 0) of `data`.
uint16_t Crc16(std::string_view data);

// The cluster hash slot of `key`. When the key holds a non-empty "{tag}" (the
// first '{' and the first '}' after it), only the tag is hashed, so related
// keys can be kept on one node.
int KeySlot(std::string_view key);

// Positions (indexes into `cmd`) of the keys a command names, as far as the
// client needs them for routing. Commands that name no key give none.
std::vector<size_t> CommandKeyIndexes(const Command& cmd);

// True for commands that take any number of keys and answer with the number
// of keys they acted on (DEL, EXISTS, UNLINK, TOUCH): a cluster client may
// split them per slot and add the answers up.
bool IsCountingMultiKeyCommand(const Command& cmd);

}  // namespace service::redis
