/*
 * Converts record times to and from text through the database helpers, adding a status 400 error
 * on reading and the zone offset on writing.
 */
#include "internal/entity/time_text.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "service/database/time_text.h"

namespace internal::entity {

service::Result<Time> ParseTimeText(std::string_view text) {
  auto t = service::database::ParseTimeTextMicros(text);
  if (!t) {
    return service::NewResponse(400, 0, nlohmann::json::object(),
                                "cannot read time text \"%s\": it does not fit its layout",
                                std::string(text));
  }
  return Time(t->time_since_epoch());
}

namespace {

std::tm LocalParts(Time t) {
  // Floor keeps times before 1970 in their own second: -0.5 s becomes -1, not 0.
  const auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string FormatTime(Time t) {
  std::tm tm = LocalParts(t);
  std::string out = FormatRowTime(t);
  out[10] = 'T';
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so both fields divide a positive number: -12600 s gives 3 and 30,
  // written "-03:30".
  if (offset < 0) offset = -offset;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return out + buf;
}

std::string FormatRowTime(Time t) {
  return service::database::FormatLocal19(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace internal::entity
