// The node's identity: its Ed25519 key pair (made on first use), and the
// node id and credential the hub hands out at enrollment, kept in a
// CredStore as "node_private_key", "node_id" and "node_credential".
//
// Thread safety: every member may be called from any thread. The credential
// (rotated by the hub link while the local API and status commands read it)
// and the node id sit behind a reader-writer lock, so each read sees a whole
// value; the private key never changes after LoadOrCreate.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "services/agent/internal/platform/cred_store.h"

namespace calvex::identity {

inline constexpr std::string_view kPrivateKeySecret = "node_private_key";
inline constexpr std::string_view kNodeIDSecret = "node_id";
inline constexpr std::string_view kCredentialSecret = "node_credential";
// Asked for what only an enrolled node has (no node id or credential yet).
inline const ErrorKind kErrNotEnrolled{"agent is not enrolled"};
inline constexpr std::string_view kErrCorruptPrivateKey = "corrupt private key";

class Identity {
 public:
  Identity(std::shared_ptr<platform::CredStore> store, std::string privateKey, std::string nodeID,
           std::string credential);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  std::string NodeID() const;
  std::string Credential() const;
  // Node id and credential both non-empty.
  bool IsEnrolled() const;
  // Standard Base64 (with padding) of the 32-byte public key: 44 characters.
  std::string PublicKeyB64() const;
  // SHA-256 of the 32-byte public key, 64 lower-case hex digits.
  std::string Fingerprint() const;
  // The 32 raw bytes of the public key.
  std::string PublicKey() const;
  Result<std::string> Sign(std::string_view message) const;

  // Saves node id, then credential; memory changes only when both saves
  // succeeded.
  Status SaveEnrollment(std::string_view nodeID, std::string_view credential);
  // Saves the new credential; on failure the old one stays in use.
  Status RotateCredential(std::string_view credential);

 private:
  std::shared_ptr<platform::CredStore> store_;
  const std::string privateKey_;  // seed followed by public key, 64 bytes
  mutable std::shared_mutex mu_;
  std::string nodeID_;
  std::string credential_;
};

// Loads the identity from store, creating and saving a new key pair when
// there is none. A key that is not exactly 64 bytes fails with "corrupt
// private key" (the file is left alone); unreadable node id or credential
// files count as missing. Contents are used byte for byte.
Result<std::shared_ptr<Identity>> LoadOrCreate(std::shared_ptr<platform::CredStore> store);

}  // namespace calvex::identity
