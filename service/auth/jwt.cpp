/*
 * Issues, checks and revokes HMAC-signed JSON Web Tokens. GenerateToken encodes header and claims
 * as base64url and appends a signature over that text. Parse goes the other way: split, decode,
 * method, signature, times, claims, each step only after the one before passed. ParseUserID adds
 * the Redis lookup, and DestroyToken writes the key that this lookup finds, so both must build it
 * alike from prefix and token. Refusals carry status 401, and their codes tell apart a token that
 * fails parsing, an empty or revoked one, a store failure and a signing failure.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "service/auth/auther.h"
#include "service/json/json.h"

namespace service::auth {

namespace {

constexpr int kCodeParse = 100010001;
constexpr int kCodeInvalid = 100010002;
constexpr int kCodeStore = 100010003;
constexpr int kCodeSign = 100010004;
// Goes out under two codes: kCodeInvalid for an empty or revoked token, kCodeParse for a signing
// method that is not accepted.
constexpr char kInvalidTokenOrMethod[] = "无效令牌或者签名方法";
constexpr char kStoreError[] = "store错误,%s";
constexpr std::chrono::milliseconds kDefaultRevocationTimeout{1000};

// Writes no padding, as tokens need it. The reserve rounds up to full groups: 32 bytes reserve 44
// characters and produce 43.
std::string Base64Url(const unsigned char* data, size_t len) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < len because len - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < len; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters, two bytes give three; the missing low bits are zero.
  if (i + 1 == len) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == len) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64Url(const std::string& s) {
  return Base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Strict decoding of unpadded base64url; nullopt on any other character.
std::optional<std::string> FromBase64Url(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character in the last group carries 6 bits, too few for a byte, so no encoder
  // produces this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits gather in acc and a byte leaves as soon as 8 are there. "YWI" brings 6, then 12 bits (out
  // goes 'a', 4 remain), then 10 (out goes 'b', 2 remain). Old high bits shifted out of acc do no
  // harm, since they were already written.
  for (char c : s) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Any other name gets SHA-512, so callers must pass one of the three HMAC names; NormalMethod and
// the check in Parse see to that.
const EVP_MD* Digest(const std::string& method) {
  if (method == "HS256") return EVP_sha256();
  if (method == "HS384") return EVP_sha384();
  return EVP_sha512();
}

// An empty or unsupported setting falls back to HS512 instead of failing, so "RS256" in the
// configuration still issues HS512 tokens.
std::string NormalMethod(const std::string& configured) {
  if (configured == "HS256" || configured == "HS384") return configured;
  return "HS512";
}

std::optional<std::string> Hmac(const std::string& method, const std::string& key,
                                const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(Digest(method), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return std::nullopt;
  }
  // len is 32, 48 or 64 bytes by digest, which becomes 43, 64 or 86 characters.
  return Base64Url(mac, len);
}

ResponseError ParseError(const std::string& text) {
  return NewResponse(401, kCodeParse, nlohmann::json::object(), "%s", text);
}

// Settings are fixed at construction. The one clock now_ serves issuing, checking and the lifetime
// of revocations, so an injected clock moves them all together.
class JWTAuth : public Auther {
 public:
  JWTAuth(const service::config::JWTAuthConfig& cfg, std::shared_ptr<service::redis::Client> store,
          std::function<int64_t()> now)
      : method_(NormalMethod(cfg.SigningMethod)),
        key_(cfg.SigningKey),
        expired_(cfg.Expired),
        prefix_(cfg.RedisPrefix),
        revocation_timeout_(cfg.RevocationTimeout > 0
                                ? std::chrono::milliseconds(cfg.RevocationTimeout)
                                : kDefaultRevocationTimeout),
        store_(std::move(store)),
        now_(now ? std::move(now) : [] {
          return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
        }) {}

  Result<TokenInfo> GenerateToken(const Context& /*ctx*/, const std::string& token_type,
                                  const std::string& project_id,
                                  const std::string& subject) override {
    const int64_t now = now_();
    nlohmann::json claims = {{"iat", now},
                             {"nbf", now},
                             {"sub", subject},
                             {"projectId", project_id},
                             {"custom", {{"tokenType", token_type}}}};
    int64_t exp = now + expired_;
    if (exp != 0) claims["exp"] = exp;
    // ordered_json keeps "alg" before "typ" in the output, while plain json would sort the keys by
    // name.
    nlohmann::ordered_json header = {{"alg", method_}, {"typ", "JWT"}};
    // The signature covers this exact encoded text. It must not be serialized again after signing.
    std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    auto sig = Hmac(method_, key_, signing_input);
    if (!sig) return NewResponse(401, kCodeSign, nlohmann::json::object(), "%s", "sign failed");
    TokenInfo info;
    info.access_token = signing_input + "." + *sig;
    info.expires_at = exp;
    return info;
  }

  Result<TokenClaims> ParseUserID(const Context& ctx, const std::string& token) override {
    if (token.empty()) return ErrInvalidTokenOrMethod();
    // Runs before the store is asked, so a malformed, forged or expired token costs no Redis round
    // trip.
    auto claims = Parse(token);
    if (!claims.ok()) return claims;
    if (store_) {
      // A stalled Redis must not hold the caller for the client's own long
      // timeout: the deadline bounds the connection's socket waits, and a
      // connection that missed it is dropped, never reused.
      auto exists = store_->Exists(ctx.WithTimeout(revocation_timeout_), {prefix_ + token});
      // If the store can't answer, the token is refused: its revocation is unknown, and letting it
      // through could accept a revoked one.
      if (!exists.ok()) {
        return NewResponse(401, kCodeStore, nlohmann::json::object(), kStoreError,
                           exists.error().Error());
      }
      if (*exists > 0) return ErrInvalidTokenOrMethod();
    }
    return claims;
  }

  Status DestroyToken(const Context& ctx, const std::string& token) override {
    // The token must verify before anything is written, so text that was not signed with this key
    // can't fill Redis with entries.
    auto claims = Parse(token);
    if (!claims.ok()) return std::move(claims).error();
    if (!store_) {
      return NewResponse(401, kCodeStore, nlohmann::json::object(), kStoreError, "no store");
    }
    int64_t left = claims->expires_at == 0 ? 0 : claims->expires_at - now_();
    if (claims->expires_at != 0 && left <= 0) return Ok();  // already expired
    // The key is the prefix plus the whole token, the same one ParseUserID looks up. With 120
    // seconds left until exp, the entry is given a lifetime of 120 seconds.
    auto st = store_->Set(ctx, prefix_ + token, "1", std::chrono::seconds(left));
    if (!st.ok()) {
      return NewResponse(401, kCodeStore, nlohmann::json::object(), kStoreError,
                         st.error().Error());
    }
    return Ok();
  }

 private:
  // Signature, method and time checks of a token, without the store.
  Result<TokenClaims> Parse(const std::string& token) const {
    if (token.empty()) return ErrInvalidTokenOrMethod();
    size_t d1 = token.find('.');
    // Without the check for npos, d1 + 1 would wrap to 0 and the search would start over from the
    // front. Exactly two dots are required: "abc" and "a.b.c.d" are both refused.
    size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos ||
        token.find('.', d2 + 1) != std::string::npos) {
      return ParseError("token contains an invalid number of segments");
    }
    auto header_text = FromBase64Url(std::string_view(token).substr(0, d1));
    auto claims_text = FromBase64Url(std::string_view(token).substr(d1 + 1, d2 - d1 - 1));
    if (!header_text || !claims_text) return ParseError("illegal base64 data in token");
    nlohmann::json header;
    nlohmann::json claims;
    // Both parts must be objects, since the lookups by key below depend on it.
    if (!service::ParseJSON(*header_text, &header, nullptr) ||
        !service::ParseJSON(*claims_text, &claims, nullptr) || !header.is_object() ||
        !claims.is_object()) {
      return ParseError("token is malformed: invalid JSON");
    }
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) {
      return ParseError("token is unverifiable: signing method (alg) is unspecified");
    }
    const std::string method = alg->get<std::string>();
    if (method != "HS256" && method != "HS384" && method != "HS512") {
      // Only HMAC methods are accepted, so "none" or an RSA key pair can
      // never stand in for the shared secret.
      return NewResponse(401, kCodeParse, nlohmann::json::object(), "%s", kInvalidTokenOrMethod);
    }
    // The token's own alg picks the digest, so tokens of all three HMAC methods verify, whichever
    // one is configured for issuing. The signed text is taken as received: for "a.b.c", d2 is 3
    // and the input is "a.b".
    auto sig = Hmac(method, key_, token.substr(0, d2));
    const std::string given = token.substr(d2 + 1);
    // The sizes must match first, because CRYPTO_memcmp reads given.size() bytes from both; its
    // running time does not depend on where they differ. The encoded text is compared, not decoded
    // bytes, so a signature has one accepted spelling and a revoked token can't come back under
    // another key.
    if (!sig || sig->size() != given.size() ||
        CRYPTO_memcmp(sig->data(), given.data(), given.size()) != 0) {
      return ParseError("signature is invalid");
    }
    const int64_t now = now_();
    // Absent and null both mean the claim sets no limit. INT64_MIN marks a wrong type, so that
    // "exp": "soon" is refused below rather than taken for a token without expiry.
    auto number = [&](const char* key) -> std::optional<int64_t> {
      auto it = claims.find(key);
      if (it == claims.end() || it->is_null()) return std::nullopt;
      if (it->is_number()) return it->get<int64_t>();
      return INT64_MIN;  // present but not a number
    };
    auto exp = number("exp");
    auto nbf = number("nbf");
    auto iat = number("iat");
    if ((exp && *exp == INT64_MIN) || (nbf && *nbf == INT64_MIN) || (iat && *iat == INT64_MIN)) {
      return ParseError("token is malformed: invalid time claim");
    }
    // Both ends are inclusive: with exp 1700003600 the token still passes in that second and fails
    // in the next, and nbf passes from its own second on.
    if (exp && now > *exp) return ParseError("token is expired");
    if (nbf && now < *nbf) return ParseError("token is not valid yet");
    if (iat && now < *iat) return ParseError("token used before issued");
    TokenClaims out;
    // A missing or non-string claim becomes empty text instead of an error. A token without a
    // tokenType therefore reaches Identify as neither "project" nor "spm".
    auto text = [&](const nlohmann::json& obj, const char* key) {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.subject = text(claims, "sub");
    out.projectId = text(claims, "projectId");
    if (auto c = claims.find("custom"); c != claims.end() && c->is_object()) {
      out.custom.tokenType = text(*c, "tokenType");
    }
    out.expires_at = exp ? *exp : 0;
    return out;
  }

  const std::string method_;
  const std::string key_;
  const int64_t expired_;
  const std::string prefix_;
  const std::chrono::milliseconds revocation_timeout_;
  std::shared_ptr<service::redis::Client> store_;
  std::function<int64_t()> now_;
};

}  // namespace

ResponseError ErrInvalidTokenOrMethod() {
  return NewResponse(401, kCodeInvalid, nlohmann::json::object(), "%s", kInvalidTokenOrMethod);
}

std::shared_ptr<Auther> NewJWTAuth(const service::config::JWTAuthConfig& cfg,
                                   std::shared_ptr<service::redis::Client> store,
                                   std::function<int64_t()> now) {
  return std::make_shared<JWTAuth>(cfg, std::move(store), std::move(now));
}

}  // namespace service::auth
