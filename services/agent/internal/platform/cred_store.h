// Named secrets of the node (private key, node id, credential).
//
// CredStore is the seam; FileCredStore keeps each secret N as the file
// N.secret in one directory (0700), holding exactly the secret's bytes
// (0600). All operations are safe to call from any thread; they block on
// small file reads and writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::platform {

class CredStore {
 public:
  virtual ~CredStore() = default;
  // Removes a secret.
  virtual Status Delete(std::string_view name) = 0;
  // A secret's bytes. A missing secret fails with an error recognisable as
  // kErrNotFound (is(err, kErrNotFound)); any other failure is a different error.
  virtual Result<std::string> Load(std::string_view name) = 0;
  // Writes a secret, replacing any earlier value.
  virtual Status Save(std::string_view name, std::string_view data) = 0;
};

class FileCredStore final : public CredStore {
 public:
  explicit FileCredStore(std::string dir) : dir_(std::move(dir)) {}
  Status Delete(std::string_view name) override;
  Result<std::string> Load(std::string_view name) override;
  // Replaces the file atomically, so a crash mid-write never leaves a
  // truncated key or credential behind. A new file gets 0600; an existing
  // one keeps its permissions.
  Status Save(std::string_view name, std::string_view data) override;
  const std::string& dir() const { return dir_; }

 private:
  Result<std::string> pathOf(std::string_view name) const;
  std::string dir_;
};

// Opens the store in dir, creating it and any missing parents with 0700;
// a failure gives "create cred dir: ...".
Result<std::shared_ptr<FileCredStore>> NewFileCredStore(const std::string& dir);

}  // namespace calvex::platform
