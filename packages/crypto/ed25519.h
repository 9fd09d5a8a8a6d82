// Ed25519 keys and signatures (node identity, release and engine manifests).
//
// Byte strings are std::string. A private key is the 64-byte standard form:
// the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// A new private key from the operating system's random source.
Result<std::string> ed25519Generate();
// The private key for a 32-byte seed.
Result<std::string> ed25519FromSeed(std::string_view seed);
// The public half of a 64-byte private key (its last 32 bytes).
std::string_view ed25519PublicKey(std::string_view privateKey);
// Signs with a 64-byte private key.
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);
// False for a bad signature and for keys or signatures of the wrong length.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace calvex::crypto
