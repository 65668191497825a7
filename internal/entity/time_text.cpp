#include "internal/entity/time_text.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace internal::entity {
namespace {

// One element of a layout: a run of `width` digits, or a literal text.
struct Piece {
  enum Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral } kind;
  size_t width = 0;
  std::string literal;
};

std::vector<Piece> DateLayout(size_t n) {
  std::vector<Piece> out{{Piece::kYear, 4, ""}};
  if (n >= 7) {
    out.push_back({Piece::kLiteral, 0, "-"});
    out.push_back({Piece::kMonth, 2, ""});
  }
  if (n >= 10) {
    out.push_back({Piece::kLiteral, 0, "-"});
    out.push_back({Piece::kDay, 2, ""});
  }
  return out;
}

std::vector<Piece> ChooseLayout(std::string_view text) {
  const size_t n = text.size();
  if (n == 4 || n == 7 || n == 10) return DateLayout(n);
  const bool has_t = text.find('T') != std::string_view::npos;
  const bool has_z = text.find('Z') != std::string_view::npos;
  std::vector<Piece> out = DateLayout(10);
  out.push_back({Piece::kLiteral, 0, has_t ? "T" : " "});
  out.push_back({Piece::kHour, 2, ""});
  out.push_back({Piece::kLiteral, 0, ":"});
  out.push_back({Piece::kMinute, 2, ""});
  out.push_back({Piece::kLiteral, 0, ":"});
  out.push_back({Piece::kSecond, 2, ""});
  if (!has_z) {
    if (n == 25) {
      out.push_back({Piece::kLiteral, 0, std::string(text.substr(n - 6))});
    } else if (n >= 27) {
      out.push_back({Piece::kLiteral, 0, "."});
      out.push_back({Piece::kFraction, n - 26, ""});
      out.push_back({Piece::kLiteral, 0, std::string(text.substr(n - 6))});
    }
  } else {
    if (n == 20) {
      out.push_back({Piece::kLiteral, 0, "Z"});
    } else if (n >= 22) {
      out.push_back({Piece::kLiteral, 0, "."});
      out.push_back({Piece::kFraction, n - 21, ""});
      out.push_back({Piece::kLiteral, 0, "Z"});
    }
  }
  return out;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

service::ResponseError BadTime(std::string_view text, const char* why) {
  service::ResponseError e = service::NewResponse(
      400, 0, nlohmann::json::object(), "cannot read time text \"%s\": %s", std::string(text), why);
  return e;
}

}  // namespace

service::Result<Time> ParseTimeText(std::string_view text) {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  size_t pos = 0;
  for (const Piece& p : ChooseLayout(text)) {
    if (p.kind == Piece::kLiteral) {
      if (text.substr(pos, p.literal.size()) != p.literal) {
        return BadTime(text, "does not match its layout");
      }
      pos += p.literal.size();
      continue;
    }
    if (pos + p.width > text.size()) return BadTime(text, "too short for its layout");
    long long value = 0;
    for (size_t i = 0; i < p.width; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return BadTime(text, "expected a digit");
      // Fractions beyond nanoseconds are read but do not change the value.
      if (p.kind != Piece::kFraction || i < 9) value = value * 10 + (c - '0');
    }
    switch (p.kind) {
      case Piece::kYear:
        year = static_cast<int>(value);
        break;
      case Piece::kMonth:
        month = static_cast<int>(value);
        break;
      case Piece::kDay:
        day = static_cast<int>(value);
        break;
      case Piece::kHour:
        hour = static_cast<int>(value);
        break;
      case Piece::kMinute:
        minute = static_cast<int>(value);
        break;
      case Piece::kSecond:
        second = static_cast<int>(value);
        break;
      case Piece::kFraction:
        nanos = value;
        for (size_t i = p.width; i < 9; ++i) nanos *= 10;
        break;
      case Piece::kLiteral:
        break;
    }
    pos += p.width;
  }
  if (pos != text.size()) return BadTime(text, "extra text after its layout");
  if (month < 1 || month > 12) return BadTime(text, "month out of range");
  if (day < 1 || day > DaysIn(month, year)) return BadTime(text, "day out of range");
  if (hour > 23) return BadTime(text, "hour out of range");
  if (minute > 59) return BadTime(text, "minute out of range");
  if (second > 59) return BadTime(text, "second out of range");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  return Time(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos));
}

namespace {

std::tm LocalParts(Time t) {
  const auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Years below 1000 keep four digits (strftime's %Y would not pad them).
std::string DateTime(const std::tm& tm, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string FormatTime(Time t) {
  std::tm tm = LocalParts(t);
  std::string out = DateTime(tm, 'T');
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return out + buf;
}

std::string FormatRowTime(Time t) { return DateTime(LocalParts(t), ' '); }

}  // namespace internal::entity
