#pragma once

// The RSA signature that authenticates this service to the platform's
// operation service: the SHA-512 digest of the fixed text "plainText" signed
// with RSASSA-PKCS1-v1_5. The scheme is deterministic, so one signature serves
// every request.

#include <string>
#include <string_view>

#include "service/errors/result.h"

namespace apiclient::operation {

// The text that is signed and sent beside its signature.
inline constexpr std::string_view kPlainText = "plainText";

// Message of a signing attempt without a configured key.
inline constexpr std::string_view kMsgNoKey =
    "no signing key for the operation service: set Operation.PrivateKey";

// The key text as configured: PEM text of an RSA private key, or "@" and the
// path of a file holding it. Empty means no key. File errors fail with their
// reason (the key itself never appears in an error).
service::Result<std::string> ResolveKeyText(const std::string& configured);

// The raw signature bytes of kPlainText under the PEM key `pem` (empty:
// fails with kMsgNoKey). Errors are plain (status 400, no code); callers wrap
// them under their own codes.
service::Result<std::string> SignPlainText(std::string_view pem);

// Whether `signature` is a valid signature of kPlainText under the PEM public
// key `public_pem` ("PUBLIC KEY", as `openssl rsa -pubout` writes it).
bool VerifyPlainText(std::string_view public_pem, std::string_view signature);

}  // namespace apiclient::operation
