// Enrollment: how a machine gets its node id and credential from the hub.
//
//   Enroll        one POST with a one-time enrollment token;
//   LoginBrowser  the device-code flow: ask for a code, show the address and
//                 the user code, open the browser, poll until the owner
//                 approves or denies in the portal, or the code expires.
//
// Both go to the hub's HTTP(S) address for the hub URL (protocol::toHTTP).
// The caller gives its configuration, identity, HTTP client (15 s per
// request), logger and hardware inspection as an EnrollDeps. They run on
// the calling command's thread and block until done or until ctx ends.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/capability/capability.h"
#include "packages/core/clock.h"
#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"
#include "packages/json/record.h"
#include "packages/process/environment.h"
#include "packages/telemetry/logger.h"
#include "services/agent/internal/identity/identity.h"

namespace calvex::hubapi {

inline constexpr std::string_view kEnrollPath = "/control/v1/enroll";
inline constexpr std::string_view kDeviceCodePath = "/control/v1/device/code";
inline constexpr std::string_view kDeviceTokenPath = "/control/v1/device/token";

inline const ErrorKind kErrNoEnrollmentToken{"no enrollment token provided"};
inline const ErrorKind kErrLoginDenied{"browser login was denied or expired"};
inline const ErrorKind kErrLoginTimedOut{"browser login timed out — run `login` again"};

// Each enrollment request may take this long.
inline constexpr Duration kEnrollRequestTimeout = std::chrono::seconds(15);
// Device flow fall-backs for answers without usable figures.
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);
inline constexpr Duration kDefaultLoginExpiry = std::chrono::seconds(600);
// Usable figures are held to these ranges before they become durations, so
// a wrapped or huge figure neither floods the hub nor waits for ever.
inline constexpr Duration kMaxPollInterval = std::chrono::minutes(5);
inline constexpr Duration kMaxLoginExpiry = std::chrono::hours(1);
// The longest hub answer body quoted in an error.
inline constexpr size_t kErrorBodyLimit = 512;

// The machine as enrollment describes it to the hub.
struct HostDescription {
  capability::OS os;
  capability::Hardware hardware;
};

struct EnrollDeps {
  std::string hubURL;
  std::shared_ptr<identity::Identity> id;
  // Shared; its time limit applies to each request.
  const http::Client* http = nullptr;
  telemetry::Logger log;
  std::string agentVersion;
  // A fresh hardware inspection, taken for each request body.
  std::function<HostDescription(const Context&)> describe;

  // Where LoginBrowser writes the address and code.
  std::FILE* out = stdout;
  // Starts the browser on an address; failures are ignored.
  std::function<Status(const std::string&)> openBrowser;
  // The device flow's waits and deadline.
  const Clock* clock = &realClock();
};

Status Enroll(const Context& ctx, const EnrollDeps& d, std::string_view token);
Status LoginBrowser(const Context& ctx, const EnrollDeps& d);

// POSTs body (JSON) to the hub endpoint at path and returns the body of a
// 200 answer; another status fails with "<path> failed (<status>): <text>",
// quoting at most 512 bytes of the answer, trimmed.
Result<std::string> postJSONRaw(const Context& ctx, const EnrollDeps& d, std::string_view path,
                                const std::string& body);

// The device flow's POST: send encoded as JSON, a 200 answer decoded into recv.
template <class Send, class Recv>
Status postJSON(const Context& ctx, const EnrollDeps& d, std::string_view path, const Send& send, Recv& recv) {
  auto body = postJSONRaw(ctx, d, path, json::encode(send));
  if (!body) return fail(body.error());
  return json::decodeInto(*body, recv);
}

// Starts the system's browser opener ("open" on macOS, "xdg-open" elsewhere,
// found on env's PATH) with env and address as its only argument, without
// waiting for it. Returns the start error.
Status openBrowser(const process::Environment& env, const std::string& address);

}  // namespace calvex::hubapi
