/*
 * Holds the node's private signing key and its enrollment, meaning the node id and credential. The
 * enrollment is kept in memory under a shared mutex and written to the credential store before
 * memory is updated. LoadOrCreate reads the key from the store and makes and saves a new one only
 * when the store reports none. It then loads the node id and credential where present.
 */
#include "services/agent/internal/identity/identity.h"

#include <mutex>

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/sha256.h"

namespace calvex::identity {

Identity::Identity(std::shared_ptr<platform::CredStore> store, std::string privateKey,
                   std::string nodeID, std::string credential)
    : store_(std::move(store)),
      privateKey_(std::move(privateKey)),
      nodeID_(std::move(nodeID)),
      credential_(std::move(credential)) {}

std::string Identity::NodeID() const {
  std::shared_lock lk(mu_);
  return nodeID_;
}

std::string Identity::Credential() const {
  std::shared_lock lk(mu_);
  return credential_;
}

// Enrolled only when both values are non-empty, the same pair the enrollment flows check before
// saving.
bool Identity::IsEnrolled() const {
  std::shared_lock lk(mu_);
  return !nodeID_.empty() && !credential_.empty();
}

// The public key is derived from the private key on each call; PublicKeyB64 and Fingerprint both
// go through this.
std::string Identity::PublicKey() const { return std::string(crypto::ed25519PublicKey(privateKey_)); }

std::string Identity::PublicKeyB64() const { return crypto::base64Encode(PublicKey()); }

std::string Identity::Fingerprint() const { return crypto::sha256Hex(PublicKey()); }

Result<std::string> Identity::Sign(std::string_view message) const {
  return crypto::ed25519Sign(privateKey_, message);
}

Status Identity::SaveEnrollment(std::string_view nodeID, std::string_view credential) {
  // The store is written before the lock is taken. If either save fails, memory keeps its old
  // values, though the node id may already be in the store.
  CALVEX_TRY(store_->Save(kNodeIDSecret, nodeID));
  CALVEX_TRY(store_->Save(kCredentialSecret, credential));
  std::unique_lock lk(mu_);
  nodeID_ = nodeID;
  credential_ = credential;
  return ok();
}

Status Identity::RotateCredential(std::string_view credential) {
  CALVEX_TRY(store_->Save(kCredentialSecret, credential));
  std::unique_lock lk(mu_);
  credential_ = credential;
  return ok();
}

Result<std::shared_ptr<Identity>> LoadOrCreate(std::shared_ptr<platform::CredStore> store) {
  std::string key;
  auto loaded = store->Load(kPrivateKeySecret);
  if (loaded) {
    key = std::move(*loaded);
    // A stored key of the wrong size fails rather than being replaced with a new one.
    if (key.size() != crypto::kEd25519PrivateKeySize) {
      return fail(Error(std::string(kErrCorruptPrivateKey)));
    }
  } else if (is(loaded.error(), kErrNotFound)) {
    auto fresh = crypto::ed25519Generate();
    if (!fresh) return fail(fresh.error());
    CALVEX_TRY(store->Save(kPrivateKeySecret, *fresh));
    key = std::move(*fresh);
  } else {
    return fail(loaded.error());
  }
  // A failed load of either value, for any reason, gives an empty string, and the identity is then
  // unenrolled.
  auto nodeID = store->Load(kNodeIDSecret);
  auto credential = store->Load(kCredentialSecret);
  return std::make_shared<Identity>(std::move(store), std::move(key),
                                    nodeID ? std::move(*nodeID) : std::string(),
                                    credential ? std::move(*credential) : std::string());
}

}  // namespace calvex::identity
