/*
 * Turns the hexadecimal connection metadata of a call into the four plain fields of
 * model::MetaData, or into the gRPC status that refuses it. ParseMetaData fetches all four raw
 * values through FirstValue before it passes them to DecodeHex, so a missing key is reported ahead
 * of a malformed value. The text DecodeHex gives for a bad character or an odd length ends up
 * behind a per-field prefix in the status message.
 */
#include "internal/grpc/metadata.h"

#include <cstdio>

namespace internal::grpc {

namespace {

constexpr std::string_view kMsgNoMetadata = "无法获取元数据";
constexpr std::string_view kMsgNoProject = "项目id为空";
constexpr std::string_view kMsgNoDriver = "驱动id为空";
constexpr std::string_view kMsgNoService = "服务id为空";
constexpr std::string_view kMsgNoDriverName = "驱动name为空";
constexpr std::string_view kMsgBadProject = "项目id,";
constexpr std::string_view kMsgBadService = "服务id,";
constexpr std::string_view kMsgBadDriver = "驱动id,";
constexpr std::string_view kMsgBadDriverName = "驱动name,";

constexpr std::string_view kKeyProject = "projectid";
constexpr std::string_view kKeyDriver = "driverid";
constexpr std::string_view kKeyDriverName = "drivername";
constexpr std::string_view kKeyService = "serviceid";

// Returns -1 for a character that is no hex digit, so callers test the sign before they shift.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'" for printable characters, "U+0000" otherwise; the byte read as
// a Latin-1 code point.
std::string InvalidByteText(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string out = "encoding/hex: invalid byte: ";
  out += code;
  const bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    out += " '";
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A Latin-1 code point above 0x7f takes two bytes in UTF-8, which keeps the message valid
      // text: 0xe4 becomes 0xc3 0xa4.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
    out += "'";
  }
  return out;
}

service::ResponseError DecodeError(std::string text) {
  text = service::BoundText(std::move(text));
  service::ResponseError e;
  e.Message = text;
  // Moves the text away, so the copy into Message has to come first.
  e.ERR = service::MakeCause(std::move(text));
  return e;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

service::Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j stands on the low digit of a pair. With an odd length it ends equal to the size, so text[j -
  // 1] is the unpaired last character: for "abc" j runs 1, 3 and leaves 'c'. Empty text skips the
  // loop and decodes to an empty string.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int hi = HexValue(static_cast<unsigned char>(text[j - 1]));
    const int lo = HexValue(static_cast<unsigned char>(text[j]));
    if (hi < 0) return DecodeError(InvalidByteText(static_cast<unsigned char>(text[j - 1])));
    if (lo < 0) return DecodeError(InvalidByteText(static_cast<unsigned char>(text[j])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    // An invalid last character is reported before the odd length.
    if (HexValue(static_cast<unsigned char>(text[j - 1])) < 0) {
      return DecodeError(InvalidByteText(static_cast<unsigned char>(text[j - 1])));
    }
    return DecodeError("encoding/hex: odd length hex string");
  }
  return out;
}

bool FirstValue(const ClientMetadata& metadata, std::string_view key, std::string* value) {
  // Equal keys keep their arrival order, so lower_bound finds the first value.
  auto it = metadata.lower_bound(::grpc::string_ref(key.data(), key.size()));
  if (it != metadata.end() && it->first == ::grpc::string_ref(key.data(), key.size())) {
    value->assign(it->second.data(), it->second.size());
    return true;
  }
  // gRPC delivers keys in lower case; a map built otherwise is matched the same way.
  for (const auto& [k, v] : metadata) {
    // The key passed in must already be lower case, since only the stored one is folded; comparing
    // sizes first spares a copy for keys that cannot match.
    if (k.size() == key.size() && ToLower(std::string_view(k.data(), k.size())) == key) {
      value->assign(v.data(), v.size());
      return true;
    }
  }
  return false;
}

::grpc::Status ParseMetaData(const ClientMetadata& metadata, model::MetaData* out) {
  if (metadata.empty()) return {::grpc::StatusCode::DATA_LOSS, std::string(kMsgNoMetadata)};
  std::string project, driver, name, service_id;
  // Only presence is checked here: an empty value passes and later decodes to an empty field.
  if (!FirstValue(metadata, kKeyProject, &project)) {
    return {::grpc::StatusCode::NOT_FOUND, std::string(kMsgNoProject)};
  }
  if (!FirstValue(metadata, kKeyDriver, &driver)) {
    return {::grpc::StatusCode::NOT_FOUND, std::string(kMsgNoDriver)};
  }
  if (!FirstValue(metadata, kKeyService, &service_id)) {
    return {::grpc::StatusCode::NOT_FOUND, std::string(kMsgNoService)};
  }
  if (!FirstValue(metadata, kKeyDriverName, &name)) {
    return {::grpc::StatusCode::NOT_FOUND, std::string(kMsgNoDriverName)};
  }
  struct Field {
    const std::string* hex;
    std::string* decoded;
    std::string_view prefix;
  };
  // This order decides which of several malformed values is reported, and it puts the service id
  // before the driver id, unlike the lookups above. Fields decoded before a failure are already
  // written, so out is complete only when the status is OK.
  const Field fields[] = {{&project, &out->ProjectId, kMsgBadProject},
                          {&service_id, &out->ServiceId, kMsgBadService},
                          {&driver, &out->DriverId, kMsgBadDriver},
                          {&name, &out->DriverName, kMsgBadDriverName}};
  for (const auto& f : fields) {
    auto decoded = DecodeHex(*f.hex);
    if (!decoded.ok()) {
      return {::grpc::StatusCode::UNAVAILABLE, std::string(f.prefix) + decoded.error().Message};
    }
    *f.decoded = std::move(*decoded);
  }
  return ::grpc::Status::OK;
}

}  // namespace internal::grpc
