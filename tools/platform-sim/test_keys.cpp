/*
 * Generates an RSA key with OpenSSL and writes each half through a memory BIO into a PEM string,
 * aborting if generation or writing fails.
 */
#include "tools/platform-sim/test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

namespace platformsim {

namespace {

// Takes ownership of the BIO, so callers must not use or free it afterwards.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they must be copied before it is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "MakeKeyPair: %s\n", what);
  std::abort();
}

}  // namespace

KeyPair MakeKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!key) Die("cannot generate a key");
  KeyPair pair;
  BIO* priv = BIO_new(BIO_s_mem());
  // With no cipher or passphrase the PEM is unencrypted; PEM_write_bio_PrivateKey would give a
  // PKCS#8 "PRIVATE KEY" header instead.
  if (!priv ||
      PEM_write_bio_PrivateKey_traditional(priv, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("cannot write the private key");
  }
  pair.private_pem = Drain(priv);
  BIO* pub = BIO_new(BIO_s_mem());
  if (!pub || PEM_write_bio_PUBKEY(pub, key) != 1) Die("cannot write the public key");
  pair.public_pem = Drain(pub);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace platformsim
