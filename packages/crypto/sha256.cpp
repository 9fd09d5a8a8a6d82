/*
 * Computes SHA-256 with OpenSSL's EVP interface, both one-shot and incremental. Impl keeps the EVP
 * context out of the header, and finish reinitialises it so one hasher can digest several inputs
 * in turn. Allocation or init failure aborts instead of returning an error.
 */
#include "packages/crypto/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace calvex::crypto {

struct Sha256Hasher::Impl {
  // Allocated with the Impl; a null result is caught by init, which aborts.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void init() {
    // Only allocation failure makes these fail; there is nothing sane to
    // return then.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->init(); }
Sha256Hasher::~Sha256Hasher() = default;
// A moved-from hasher holds no Impl, so only destroying it or assigning to it is valid.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view data) {
  // Empty input is skipped, and the digest is unchanged by it.
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256Hasher::finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  // Reinitialising here is what lets the next update begin a fresh digest instead of extending the
  // finished one.
  impl_->init();
  return out;
}

std::string Sha256Hasher::finishHex() { return hexEncode(finish()); }

std::string sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // High nibble first, so the byte 0xA5 becomes "a5" and the output is always twice the input
    // length.
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

}  // namespace calvex::crypto
