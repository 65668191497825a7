/*
 * Turns a configured key setting into a signature of the fixed text, and checks such signatures.
 * ResolveKeyText yields the PEM text, SignPlainText parses it and signs, and VerifyPlainText
 * repeats the digest and padding choice with a public key, so the two must change together.
 * OpenSSL objects sit in unique_ptrs, which lets early returns free them. OpenSSL's error queue
 * belongs to the thread and outlives a call, so failure paths that may fill it also empty it.
 */
#include "apiclient/operation/signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "apiclient/errors.h"

namespace apiclient::operation {

namespace {

// Larger key files are refused unread: a PEM RSA key of any sensible size is
// a few kilobytes.
constexpr std::streamsize kMaxKeyFileBytes = 64 * 1024;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The reason OpenSSL gives for its last failure; clears its error queue.
std::string OpenSSLReason(std::string_view what) {
  // Takes the oldest queued entry, the one nearest the root cause. Code 0 means the queue was
  // empty, and then `what` stands alone.
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Entries left behind would turn up as the reason of a later, unrelated failure on this thread.
  ERR_clear_error();
  return text;
}

BioPtr MemoryBio(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so `text` must outlive it.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// No passphrase callback: an encrypted key fails instead of prompting.
int NoPassword(char*, int, int, void*) { return -1; }

}  // namespace

service::Result<std::string> ResolveKeyText(const std::string& configured) {
  // An empty setting passes through as a success; SignPlainText is what reports the missing key.
  if (configured.empty() || configured[0] != '@') return configured;
  const std::string path = configured.substr(1);
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewClientError("cannot open the signing key file " + path);
  // One byte beyond the limit is requested so that an oversized file shows itself: 65536 bytes
  // read is accepted, 65537 is refused.
  std::string text(static_cast<size_t>(kMaxKeyFileBytes) + 1, '\0');
  in.read(text.data(), kMaxKeyFileBytes + 1);
  // Checks bad() and not fail(), because a file shorter than the buffer normally sets the fail bit
  // at its end.
  if (in.bad()) return NewClientError("cannot read the signing key file " + path);
  if (in.gcount() > kMaxKeyFileBytes) {
    return NewClientError("the signing key file " + path + " is larger than 64 KiB");
  }
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

service::Result<std::string> SignPlainText(std::string_view pem) {
  if (pem.empty()) return NewClientError(std::string(kMsgNoKey));
  BioPtr bio = MemoryBio(pem);
  if (!bio) return NewClientError(OpenSSLReason("cannot read the signing key"));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  if (!key)
    return NewClientError(OpenSSLReason("the signing key is not a readable PEM private key"));
  // The PEM reader also accepts other kinds, such as EC keys, for which RSA padding makes no
  // sense.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return NewClientError("the signing key is not an RSA key");
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return NewClientError(OpenSSLReason("cannot sign"));
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return NewClientError(OpenSSLReason("cannot sign"));
  }
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(kPlainText.data());
  // With a null buffer this call only reports the largest signature size; the second call signs
  // and sets `len` to the real size.
  if (EVP_DigestSign(md.get(), nullptr, &len, data, kPlainText.size()) != 1) {
    return NewClientError(OpenSSLReason("cannot sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     kPlainText.size()) != 1) {
    return NewClientError(OpenSSLReason("cannot sign"));
  }
  sig.resize(len);
  return sig;
}

bool VerifyPlainText(std::string_view public_pem, std::string_view signature) {
  PkeyPtr key;
  if (BioPtr bio = MemoryBio(public_pem); bio) {
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassword, nullptr));
  }
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Only a result of 1 is a match; a wrong signature and an internal error both end as false.
  bool ok =
      md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha512(), nullptr, key.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(kPlainText.data()),
                       kPlainText.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace apiclient::operation
