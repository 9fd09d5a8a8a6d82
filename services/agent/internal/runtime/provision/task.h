// The background task that provisions the engine on a node without
// llama-server, retrying until it succeeds.
//
// At start it sweeps what interrupted installs of dead processes left, ends
// at once when a llama-server can already be found, and otherwise calls
// ProvisionEngine (45 minutes at most per attempt) until one succeeds. After
// a failure it pauses 60 s, doubling while the pause is below 30 minutes:
// 60, 120, 240, 480, 960, then 1920 s for every later failure. A missing or
// malformed release key or hub URL cannot change while the agent runs: the
// task says so once and ends.
//
// The task does not stop with the agent's run; it ends with the
// EngineProvisioner, whose destructor cancels an attempt under way (its
// download or extraction is removed as the attempt unwinds) and waits only
// for that. A process killed mid-install leaves its files to the next
// start's sweep.
//
// Threads: start() and the destructor from the owner's thread; status() from
// any thread. haveServer and onStatus run on the task's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/http/client.h"
#include "packages/process/command.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/runtime/provision/provision.h"

namespace calvex::runtime {

inline constexpr Duration kProvisionAttemptTimeout = std::chrono::minutes(45);
inline constexpr Duration kProvisionFirstBackoff = std::chrono::seconds(60);
// The pause doubles only while it is below this, so it ends at 1920 s.
inline constexpr Duration kProvisionBackoffDoublingLimit = std::chrono::minutes(30);

inline constexpr std::string_view kMsgProvisioning = "no llama-server found; provisioning the engine";
inline constexpr std::string_view kMsgProvisioned = "engine provisioned";
inline constexpr std::string_view kMsgProvisionRetry = "engine provisioning failed; will retry";
inline constexpr std::string_view kMsgProvisionOff = "engine provisioning failed; not retrying";
inline constexpr std::string_view kMsgProvisionSwept = "removed leftovers of an interrupted engine install";

// What heartbeats and the local status show of the task.
struct EngineProvisionStatus {
  // kProvisionDownloading or kProvisionInstalling while an attempt is in
  // that phase; empty between attempts and once the task has ended.
  std::string Phase;
  int64_t DoneMB = 0;
  int64_t TotalMB = 0;
  // Why the last attempt failed; empty after a success.
  std::string LastError;
  // The engine was provisioned (or a llama-server turned up); the task ended.
  bool Done = false;
  bool operator==(const EngineProvisionStatus&) const = default;
};

struct EngineProvisionerOptions {
  std::string publicKey;    // the release key setting (base64)
  std::string manifestURL;  // the configured one; empty: the hub's default
  std::string hubURL;
  std::string engineDir;
  std::string tempDir = "/tmp";
  std::string pinnedVersion;  // see ProvisionOptions
  EnginePlatform host = hostEnginePlatform();
  // True once a llama-server can be found (the built-in engine's lookup).
  std::function<bool()> haveServer;
  // Every change of the status.
  std::function<void(const EngineProvisionStatus&)> onStatus;
  http::Client* http = nullptr;               // a client of the task's own when null
  std::string caFile{};                       // trusted CAs of that own client besides the system's
  process::CommandRunner* runner = nullptr;   // for the accelerator query; when null, one with environment
  process::Environment environment{};         // the environment system tools run with
  const Clock* clock = &realClock();
  telemetry::Logger log;
};

class EngineProvisioner {
 public:
  explicit EngineProvisioner(EngineProvisionerOptions o);
  ~EngineProvisioner();
  EngineProvisioner(const EngineProvisioner&) = delete;
  EngineProvisioner& operator=(const EngineProvisioner&) = delete;

  // Starts the task; later calls do nothing.
  void start();
  EngineProvisionStatus status() const;

 private:
  void run();
  // Runs one attempt; true when the task is over.
  bool attempt(const std::string& url, Duration backoff);
  void update(const std::function<void(EngineProvisionStatus&)>& change);
  void markDone();

  EngineProvisionerOptions o_;
  http::Client ownHTTP_;
  Cancelable life_;
  mutable std::mutex mu_;
  EngineProvisionStatus status_;  // under mu_
  std::thread thread_;
};

}  // namespace calvex::runtime
