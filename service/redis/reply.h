#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace service::redis {

// One command: its name and arguments, sent as binary-safe strings.
using Command = std::vector<std::string>;

enum class ReplyType { kNil, kString, kInteger, kArray, kStatus, kError };

// A server reply. `str` holds the text of string, status and error replies.
struct Reply {
  ReplyType type = ReplyType::kNil;
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply Nil() { return {}; }
  static Reply String(std::string s) { return {ReplyType::kString, std::move(s), 0, {}}; }
  static Reply Status(std::string s) { return {ReplyType::kStatus, std::move(s), 0, {}}; }
  static Reply Error(std::string s) { return {ReplyType::kError, std::move(s), 0, {}}; }
  static Reply Integer(int64_t i) { return {ReplyType::kInteger, {}, i, {}}; }
  static Reply Array(std::vector<Reply> e) { return {ReplyType::kArray, {}, 0, std::move(e)}; }

  bool IsNil() const { return type == ReplyType::kNil; }
  bool IsError() const { return type == ReplyType::kError; }

  bool operator==(const Reply&) const = default;
};

// Readable form for diagnostics: nil, "text", (integer) 1, [a, b], +OK, -ERR ...
std::string ToString(const Reply& reply);
std::ostream& operator<<(std::ostream& os, const Reply& reply);

}  // namespace service::redis
