#pragma once

// RSA key pairs made at run time, so that no private key is ever committed.

#include <string>

namespace platformsim {

struct KeyPair {
  std::string private_pem;  // PKCS#1 "RSA PRIVATE KEY"
  std::string public_pem;   // "PUBLIC KEY"
};

// A fresh pair of `bits` bits; aborts when OpenSSL cannot make one (a broken
// test machine, not an input error).
KeyPair MakeKeyPair(int bits = 1024);

}  // namespace platformsim
