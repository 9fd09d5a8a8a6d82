/*
 * Wraps OpenSSL's raw-key EVP interface for Ed25519, keeping private keys in the 64-byte form of
 * seed followed by public key. ed25519FromSeed builds that form by having OpenSSL derive the
 * public half, and ed25519Generate feeds it random seeds. Signing rebuilds an OpenSSL key from the
 * first 32 bytes on every call, while verification reports only true or false. OpenSSL objects are
 * held by unique_ptr with custom deleters, so every early return frees them. On failure the first
 * queued OpenSSL error goes into the returned message and the queue is emptied.
 */
#include "packages/crypto/ed25519.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "packages/crypto/random.h"

namespace calvex::crypto {
namespace {

// Lets Pkey and MdCtx release their OpenSSL object on every return path, including the early
// failure returns below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Only reinterprets the pointer for OpenSSL's unsigned char parameters; the bytes stay in the
// caller's buffer.
const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes the earliest queued OpenSSL error and clears the rest, so a later call never reports a
// stale one; with an empty queue (e == 0) the text stays "unknown error".
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return errorf("{}: {}", what, buf);
}

}  // namespace

Result<std::string> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return fail(errorf("ed25519: bad seed length {}", seed.size()));
  }
  // Only the 32 seed bytes are given; OpenSSL derives the public key from them.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) return fail(sslError("ed25519: load seed"));
  // The seed becomes bytes 0..31; the resize zero-fills bytes 32..63, which the public key then
  // overwrites at offset 32.
  std::string out(seed);
  out.resize(kEd25519PrivateKeySize);
  // In/out size: the room available goes in and the bytes written come out, and anything but 32
  // counts as failure.
  size_t len = kEd25519PublicKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()) + 32,
                                  &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return fail(sslError("ed25519: derive public key"));
  }
  return out;
}

Result<std::string> ed25519Generate() {
  auto seed = randomBytes(kEd25519SeedSize);
  if (!seed) return fail(seed.error().wrap("ed25519: generate"));
  return ed25519FromSeed(*seed);
}

// The returned view points into privateKey, so it lives only as long as the caller's buffer; a
// wrong length gives an empty view.
std::string_view ed25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return {};
  return privateKey.substr(kEd25519SeedSize);
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return fail(errorf("ed25519: bad private key length {}", privateKey.size()));
  }
  // Only the seed half is passed; the stored public half plays no part in signing.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(privateKey),
                                        kEd25519SeedSize));
  if (!key) return fail(sslError("ed25519: load private key"));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named and the message goes to the one-shot
  // EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(sslError("ed25519: sign init"));
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return fail(sslError("ed25519: sign"));
  }
  return sig;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(publicKey), publicKey.size()));
  if (!key) {
    // A rejected key leaves errors queued; clearing them keeps a later sslError from picking them
    // up.
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message),
                               message.size()) == 1;
  // Cleared on every outcome, because a signature that fails to verify also queues errors.
  ERR_clear_error();
  return good;
}

}  // namespace calvex::crypto
