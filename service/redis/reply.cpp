/*
 * Renders a reply as text for messages. Arrays are handled by recursion, so nested replies print
 * nested brackets, and the stream operator goes through the same function.
 */
#include "service/redis/reply.h"

namespace service::redis {

std::string ToString(const Reply& reply) {
  switch (reply.type) {
    case ReplyType::kNil:
      return "nil";
    case ReplyType::kString:
      return "\"" + reply.str + "\"";
    case ReplyType::kInteger:
      return "(integer) " + std::to_string(reply.integer);
    case ReplyType::kStatus:
      return "+" + reply.str;
    case ReplyType::kError:
      return "-" + reply.str;
    case ReplyType::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < reply.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += ToString(reply.elements[i]);
      }
      return out + "]";
    }
  }
  // Reached only if type holds a value outside the six enumerators, since each case above returns.
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Reply& reply) { return os << ToString(reply); }

}  // namespace service::redis
