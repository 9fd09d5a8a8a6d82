// Test helpers for the updater: a release key, a loopback release host that
// serves manifests and binaries from a table, stand-in agent binaries (shell
// scripts that answer "version") and a temporary install with its data
// directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/core/files.h"
#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/sha256.h"
#include "packages/http/test_server.h"
#include "packages/json/record.h"
#include "services/agent/internal/update/manifest.h"

namespace calvex::update::testing {

namespace ht = http::testing;

// A release signing key.
struct ReleaseKey {
  std::string priv = *crypto::ed25519Generate();
  std::string pub() const { return std::string(crypto::ed25519PublicKey(priv)); }
  std::string pubBase64() const { return crypto::base64Encode(pub()); }
  Manifest sign(Manifest m) const {
    m.Signature = crypto::base64Encode(*crypto::ed25519Sign(priv, signedMessage(m)));
    return m;
  }
};

// A stand-in agent: prints `printed` for "version" and exits with code.
inline std::string scriptBinary(std::string_view printed, int code = 0) {
  return fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo '{}'; fi\nexit {}\n", printed, code);
}
// A stand-in agent that never answers "version".
inline std::string hangingBinary() { return "#!/bin/sh\nexec sleep 600\n"; }

// The release host: paths answered from a table (anything else 404), each
// request counted by path.
class ReleaseHost {
 public:
  ReleaseHost()
      : server_([this](const auto& req, ht::tcp::socket& s) {
          std::string path(req.target());
          std::pair<int, std::string> a{404, "not found"};
          {
            std::lock_guard lk(mu_);
            hits_[path]++;
            if (auto it = files_.find(path); it != files_.end()) a = it->second;
          }
          ht::writeRaw(s, ht::answer(a.first, a.second));
        }) {}
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    files_[path] = {status, std::move(body)};
  }
  int hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int totalHits() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
  }
  std::string url(std::string_view path) const { return server_.url(path); }

  // Publishes binary as version at /bin/<version> and its signed manifest
  // at manifestPath; returns the manifest.
  Manifest publish(const ReleaseKey& key, const std::string& manifestPath, const std::string& version,
                   const std::string& binary) {
    std::string binPath = "/bin/" + version;
    put(binPath, binary);
    Manifest m = key.sign({version, "linux", "amd64", url(binPath), crypto::sha256Hex(binary), ""});
    put(manifestPath, json::encode(m));
    return m;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, int> hits_;
  ht::TestServer server_;
};

// A temporary directory with an installed executable "calvex" and a data
// directory "data".
struct Install {
  std::string dir;
  std::string exe;
  std::string data;
  explicit Install(const std::string& binary) {
    char tmpl[] = "/tmp/calvex-update-XXXXXX";
    dir = ::mkdtemp(tmpl);
    exe = dir + "/calvex";
    data = dir + "/data";
    (void)writeFileAtomic(exe, binary, 0755);
    (void)makeDirs(data, 0700);
  }
  ~Install() { std::filesystem::remove_all(dir); }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  std::string read(const std::string& path) const { return readFile(path).value_or(""); }
  bool exists(const std::string& path) const { return fileExists(path); }
  // Files of the install directory other than the executable, its
  // last-known-good copy and the data directory: what an update left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name != "calvex" && name != "calvex.lkg" && name != "data") out.push_back(name);
    }
    return out;
  }
};

}  // namespace calvex::update::testing
