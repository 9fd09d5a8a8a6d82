// MemCredStore: a credential store in memory for tests, safe from any
// thread. Saves are counted and can be made to fail: all of them, or those
// of one name ("disk full").
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "services/agent/internal/platform/cred_store.h"

namespace calvex::platform {

class MemCredStore final : public CredStore {
 public:
  Status Delete(std::string_view name) override {
    std::lock_guard lk(mu);
    secrets.erase(std::string(name));
    return ok();
  }
  Result<std::string> Load(std::string_view name) override {
    std::lock_guard lk(mu);
    auto it = secrets.find(std::string(name));
    if (it == secrets.end()) return fail(kErrNotFound);
    return it->second;
  }
  Status Save(std::string_view name, std::string_view data) override {
    std::lock_guard lk(mu);
    ++saves;
    if (failSaves || (!failSave.empty() && failSave == name)) return fail(Error("disk full"));
    secrets[std::string(name)] = std::string(data);
    return ok();
  }

  std::mutex mu;
  std::map<std::string, std::string> secrets;
  int saves = 0;
  bool failSaves = false;
  std::string failSave;  // a name whose saves fail
};

}  // namespace calvex::platform
