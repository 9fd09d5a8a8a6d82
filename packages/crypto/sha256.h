// SHA-256 digests: one-shot and incremental (downloads are hashed as they
// stream), raw or as lower-case hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace calvex::crypto {

inline constexpr size_t kSha256Size = 32;

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits

// Incremental hashing. Not thread-safe; move-only.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void update(std::string_view data);
  // The digest of everything so far; the hasher starts over afterwards.
  std::string finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string hexEncode(std::string_view bytes);  // lower case

}  // namespace calvex::crypto
