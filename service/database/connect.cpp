// Connection texts (connect.h): the MySQL DSN read and turned into SOCI's
// connect string, the PostgreSQL keyword/value text and URI, and the SQLite
// path, each quoted the way the library that reads it expects.

#include "service/database/connect.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "service/errors/format.h"

namespace service::database {
namespace {

// Turns database settings into the connect strings that SOCI takes. For MySQL, the configuration
// is formatted as a DSN, parsed into MySQLConnectOptions and written out again as key=value pairs;
// for PostgreSQL, a keyword/value text is parsed by libpq and rebuilt as a URI. A text that cannot
// be parsed comes back as an error result that says why. Values are quoted or percent-encoded only
// when the output is written, so the options in between hold plain text.
constexpr char kMySQLDSNFormat[] = "%s:%s@tcp(%s:%d)/%s?%s";
constexpr char kDefaultMySQLHost[] = "127.0.0.1";
constexpr int kDefaultMySQLPort = 3306;
constexpr char kInvalidDSN[] = "invalid DSN: %s";
constexpr char kInvalidConnInfo[] = "invalid connection text: %s";

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Where "net(addr)/" or "net/" or "/" starts at `pos`: fills the network, the
// address and the index of the slash.
bool MatchAddress(std::string_view s, size_t pos, std::string_view* net, std::string_view* addr,
                  size_t* slash) {
  // On failure *net and *addr may already be overwritten while *slash is untouched, so callers may
  // use the outputs only after a true result. The views point into s and live no longer than its
  // text.
  size_t i = pos;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  *net = s.substr(pos, i - pos);
  *addr = {};
  if (i < s.size() && s[i] == '(') {
    // An address in parentheses needs a network name before it: "tcp(db:3306)/" matches,
    // "(db:3306)/" does not.
    if (net->empty()) return false;
    size_t close = s.find(')', i + 1);
    if (close == std::string_view::npos) return false;
    *addr = s.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  // The slash must follow at once. This is what rules out an '@' that merely sits inside a
  // password or a parameter.
  if (i >= s.size() || s[i] != '/') return false;
  *slash = i;
  return true;
}

// Gives -1 for a character that is no hex digit, which callers must check before computing with
// it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL query decoding: %XX escapes and '+' for a blank.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be present: "%41" passes and "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The two digits are then skipped, and the
      // loop's own step passes the '%'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A duration in the form "1h2m3.5s" (units h, m, s, ms, us, µs, ns; "0" alone
// allowed), in seconds.
std::optional<double> ParseDurationSeconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  if (s[0] == '-' || s[0] == '+') {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (s == "0") return 0.0;
  // A sign with nothing after it is no duration.
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    // Set by a digit on either side of the point, so "5.s" and ".5s" are accepted and ".s" is not.
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) return std::nullopt;
    // Copied into a string because strtod needs a terminating zero, which a view does not promise.
    double number = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or point. "1h30m" is read as 1 with "h", then 30 with
    // "m": 3600 + 1800 = 5400 seconds.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    if (unit == "h") {
      scale = 3600;
    } else if (unit == "m") {
      scale = 60;
    } else if (unit == "s") {
      scale = 1;
    } else if (unit == "ms") {
      scale = 1e-3;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The micro sign and the Greek letter mu look alike but differ in UTF-8, so both spellings
      // are accepted.
      scale = 1e-6;
    } else if (unit == "ns") {
      scale = 1e-9;
    } else {
      // A number without a unit ends here too, so "30" is refused and only a bare "0" can do
      // without one.
      return std::nullopt;
    }
    total += number * scale;
  }
  return sign * total;
}

// Whole seconds for a client timeout option: rounded up, 0 for none.
std::optional<int> TimeoutSeconds(std::string_view text) {
  std::optional<double> seconds = ParseDurationSeconds(text);
  if (!seconds) return std::nullopt;
  if (*seconds <= 0) return 0;
  // The small subtraction keeps rounding noise just above a whole number from adding a second.
  // "1.5s" becomes 2 and "200ms" becomes 1.
  double up = std::ceil(*seconds - 1e-9);
  // Limited before the cast, because converting a double that does not fit into int is undefined.
  if (up > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  // At least 1, because "1ns" comes out as 0 after the subtraction and 0 would mean no timeout.
  return std::max(1, static_cast<int>(up));
}

// Splits "host:port", "[v6]:port", "host" or "[v6]".
bool SplitHostPort(std::string_view addr, std::string* host, int* port) {
  *port = kDefaultMySQLPort;
  std::string_view port_text;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. Without them,
  // the last colon is taken as the start of the port.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      *host = std::string(addr);
    } else {
      *host = std::string(addr.substr(0, colon));
      port_text = addr.substr(colon + 1);
    }
  }
  if (host->empty()) *host = kDefaultMySQLHost;
  // "host" and "host:" both keep the default port set at the top.
  if (port_text.empty()) return true;
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port_text.size() > 5) return false;
  int value = 0;
  for (char c : port_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

ResponseError DSNError(std::string_view why) { return InternalError(Sprintf(kInvalidDSN, why)); }

// Single-quoted with ' and \ escaped by a backslash: the quoting that both
// libpq and SOCI's MySQL backend read.
std::string Quote(std::string_view v) {
  // For example, it's becomes 'it\'s'. An empty value becomes '', which keeps the pair complete.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Percent-encodes everything but the URI unreserved characters.
std::string PercentEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : v) {
    // Unsigned, so that a byte above 0x7F does not yield a negative index into kHex. A blank,
    // 0x20, becomes %20.
    auto u = static_cast<unsigned char>(c);
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

// The values go in unescaped, so a password may contain '@' or '/'. ParseMySQLDSN copes by looking
// for the '@' that is followed by an address.
std::string MySQLDSN(const config::MySQLConfig& cfg) {
  return Sprintf(kMySQLDSNFormat, cfg.User, cfg.Password, cfg.Host, cfg.Port, cfg.DBName,
                 cfg.Parameters);
}

Result<MySQLConnectOptions> ParseMySQLDSN(std::string_view dsn) {
  std::string_view net, addr;
  size_t slash = std::string_view::npos;
  size_t at = std::string_view::npos;
  // Searches from the right for an '@' with an address behind it. In
  // "root:p@ss@tcp(db:3306)/app?x=a@b" the last one fails because no slash follows "b", the next
  // one matches, and the password is "p@ss".
  for (size_t p = dsn.rfind('@'); p != std::string_view::npos; p = dsn.rfind('@', p - 1)) {
    if (MatchAddress(dsn, p + 1, &net, &addr, &slash)) {
      at = p;
      break;
    }
    // With p at 0, p - 1 would wrap around to npos and the search would start over from the end
    // without ever stopping.
    if (p == 0) break;
  }
  // Without credentials the address must start at the first character, as in "tcp(db:3306)/app" or
  // just "/app".
  if (at == std::string_view::npos && !MatchAddress(dsn, 0, &net, &addr, &slash)) {
    return DSNError("missing the slash separating the database name");
  }

  MySQLConnectOptions opts;
  if (at != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, at);
    // The first colon ends the user name, so a password may contain colons but a user name may
    // not. Without a colon the whole text is the user.
    size_t colon = cred.find(':');
    opts.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) opts.password = std::string(cred.substr(colon + 1));
  }

  // With no network, MatchAddress leaves the address empty, and SplitHostPort then fills in the
  // default host and port.
  if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    if (!SplitHostPort(addr, &opts.host, &opts.port)) {
      return DSNError(Sprintf("bad address \"%s\"", addr));
    }
  } else if (net == "unix") {
    if (addr.empty()) return DSNError("unix network without a socket path");
    opts.unix_socket = std::string(addr);
  } else {
    return DSNError(Sprintf("unsupported network \"%s\"", net));
  }

  std::string_view rest = dsn.substr(slash + 1);
  size_t question = rest.find('?');
  opts.db = std::string(rest.substr(0, question));
  std::string_view params =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = param.substr(0, eq);
    // Decoded before the key is looked at, so a bad escape fails the DSN even in a parameter that
    // is otherwise ignored. Parameters without '=' are skipped earlier.
    std::optional<std::string> value = QueryUnescape(param.substr(eq + 1));
    if (!value) return DSNError(Sprintf("bad escape in parameter %s", key));
    if (key == "charset") {
      std::string_view list = *value;
      // A list such as "utf8mb4,utf8" is cut to its first entry; an empty first entry leaves the
      // option as it was.
      std::string_view first = list.substr(0, list.find(','));
      if (!first.empty()) opts.charset = std::string(first);
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      std::optional<int> seconds = TimeoutSeconds(*value);
      if (!seconds) return DSNError(Sprintf("bad duration \"%s\" for %s", *value, key));
      // Bound to the field that the key names, so when a key is repeated the last value stands.
      int& target = key == "timeout"       ? opts.connect_timeout
                    : key == "readTimeout" ? opts.read_timeout
                                           : opts.write_timeout;
      target = *seconds;
    }
  }
  return opts;
}

std::string SociMySQLConnectString(const MySQLConnectOptions& opts) {
  std::string out;
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  if (!opts.db.empty()) add("db", Quote(opts.db));
  if (!opts.user.empty()) add("user", Quote(opts.user));
  // Written even when empty, unlike the database and the user.
  add("password", Quote(opts.password));
  // A socket path takes the place of host and port; the two are never written together.
  if (!opts.unix_socket.empty()) {
    add("unix_socket", Quote(opts.unix_socket));
  } else {
    add("host", Quote(opts.host));
    if (opts.port > 0) add("port", std::to_string(opts.port));
  }
  if (!opts.charset.empty()) add("charset", Quote(opts.charset));
  // A timeout of 0 means none was set, and the option is left out.
  if (opts.connect_timeout > 0) add("connect_timeout", std::to_string(opts.connect_timeout));
  if (opts.read_timeout > 0) add("read_timeout", std::to_string(opts.read_timeout));
  if (opts.write_timeout > 0) add("write_timeout", std::to_string(opts.write_timeout));
  return out;
}

std::string PostgresConnInfo(const config::PostgresConfig& cfg) {
  std::string out = "host=" + Quote(cfg.Host);
  // Port 0 and an empty SSL mode are left out, so that libpq applies its own defaults.
  if (cfg.Port != 0) out += " port=" + std::to_string(cfg.Port);
  out += " user=" + Quote(cfg.User);
  out += " dbname=" + Quote(cfg.DBName);
  out += " password=" + Quote(cfg.Password);
  if (!cfg.SSLMode.empty()) out += " sslmode=" + Quote(cfg.SSLMode);
  return out;
}

Result<std::string> SociPostgresConnectString(std::string_view conninfo) {
  char* err = nullptr;
  // Accepts both forms libpq knows, keyword/value pairs and a URI. The returned array belongs to
  // libpq and must be released with PQconninfoFree once the values are copied.
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (options == nullptr) {
    // libpq leaves the message null when it runs out of memory, so it must not be read unchecked.
    std::string why = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    return InternalError(Sprintf(kInvalidConnInfo, why));
  }
  std::string query;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // The array lists every option libpq knows, and those the text did not set have a null value.
    if (o->val == nullptr) continue;
    if (!query.empty()) query += '&';
    query += o->keyword;
    query += '=';
    query += PercentEncode(o->val);
  }
  PQconninfoFree(options);
  if (query.empty()) return InternalError(Sprintf(kInvalidConnInfo, "no settings"));
  return "postgresql:///?" + query;
}

std::string SociSqliteConnectString(std::string_view path) {
  // SOCI reads db="..." up to the next double quote; a path holding one is
  // passed bare, which SOCI takes whole unless it looks like key=value pairs.
  if (path.find('"') != std::string_view::npos) return std::string(path);
  return "db=\"" + std::string(path) + "\"";
}

}  // namespace service::database
