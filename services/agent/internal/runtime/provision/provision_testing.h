// Test helpers for engine provisioning: a release key that signs manifests,
// a loopback release host that serves manifests and bundles and counts the
// requests, and a scratch folder with an engine and a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "packages/archive/tar_testing.h"
#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/sha256.h"
#include "packages/http/test_server.h"
#include "packages/json/record.h"
#include "services/agent/internal/update/manifest.h"

namespace calvex::runtime::testing {

namespace ht = http::testing;

struct ReleaseKey {
  std::string priv = *crypto::ed25519Generate();
  std::string publicKey() const { return crypto::base64Encode(crypto::ed25519PublicKey(priv)); }
  update::Manifest sign(update::Manifest m) const {
    m.Signature = crypto::base64Encode(*crypto::ed25519Sign(priv, update::signedMessage(m)));
    return m;
  }
};

// Serves the files put on it; anything else is a 404.
class ReleaseHost {
 public:
  ReleaseHost() : server_([this](const auto& req, ht::tcp::socket& s) { serve(std::string(req.target()), s); }) {}
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    files_[path] = {status, std::move(body)};
  }
  int hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  void serve(const std::string& path, ht::tcp::socket& s) {
    std::string answer;
    {
      std::lock_guard lk(mu_);
      ++hits_[path];
      auto it = files_.find(path);
      answer = it == files_.end() ? ht::answer(404, "not found\n") : ht::answer(it->second.first, it->second.second);
    }
    ht::writeRaw(s, answer);
  }
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, int> hits_;
  ht::TestServer server_;  // last: its threads end before the maps go
};

// A bundle whose llama-server prints its version.
inline std::string engineBundle(const std::string& version) {
  return archive::testing::TarGz()
      .file("llama-server", "#!/bin/sh\necho " + version + "\n", 0755)
      .dir("lib")
      .file("lib/libggml.so", "elf " + version)
      .bytes();
}

struct ScratchDir {
  std::string path;
  explicit ScratchDir(std::string parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = parent + "/provisionXXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace calvex::runtime::testing
