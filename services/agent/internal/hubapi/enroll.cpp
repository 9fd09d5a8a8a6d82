/*
 * Gives a machine its node id and credential from the hub, either by token enrollment or by
 * browser login. Token enrollment sends one POST carrying the token, public key, agent version and
 * host description. Browser login asks for a device code, prints and opens its address, then polls
 * the token endpoint until approval, denial, the deadline or the end of ctx. Both paths go through
 * post, which turns the hub URL into its HTTP address. Both save through the identity only after
 * checking that the answer carries a node id and a credential. openBrowser starts the system
 * opener and does not wait for it.
 */
#include "services/agent/internal/hubapi/enroll.h"

#include <thread>

#include "packages/core/duration.h"
#include "packages/core/text.h"
#include "packages/process/process.h"
#include "packages/protocol/hub_url.h"
#include "packages/protocol/messages.h"

namespace calvex::hubapi {
namespace {

// The start of a refused answer's body, for the error text.
std::string bodyExcerpt(std::string_view body) {
  // Only the first kErrorBodyLimit bytes are kept before trimming. For a body of "  \n" followed
  // by 600 x's, the first 512 bytes hold 3 whitespace characters and 509 x's, so the text becomes
  // exactly 509 x's.
  return std::string(trimSpace(body.substr(0, std::min(body.size(), kErrorBodyLimit))));
}

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushed on each write so the address and code are visible while the flow sits waiting for
  // approval.
  std::fflush(f);
}

Result<http::Response> post(const Context& ctx, const EnrollDeps& d, std::string_view path,
                            const std::string& body) {
  // A hub URL whose scheme toHTTP does not accept, such as ftp, fails here before any request is
  // sent.
  auto url = protocol::toHTTP(d.hubURL, path);
  if (!url) return fail(url.error());
  return d.http->Do(ctx, http::Request::post(*url, "application/json", body));
}

HostDescription describe(const Context& ctx, const EnrollDeps& d) {
  // Without a describe function the request carries empty OS and hardware records.
  return d.describe ? d.describe(ctx) : HostDescription{};
}

}  // namespace

Result<std::string> postJSONRaw(const Context& ctx, const EnrollDeps& d, std::string_view path,
                                const std::string& body) {
  auto resp = post(ctx, d, path, body);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(errorf("{} failed ({}): {}", path, resp->status, bodyExcerpt(resp->body)));
  }
  return std::move(resp->body);
}

Status Enroll(const Context& ctx, const EnrollDeps& d, std::string_view token) {
  // An empty token fails before the host is described or anything is sent.
  if (token.empty()) return fail(kErrNoEnrollmentToken);
  HostDescription host = describe(ctx, d);
  protocol::EnrollRequest req;
  req.EnrollmentToken = std::string(token);
  req.PublicKey = d.id->PublicKeyB64();
  req.AgentVersion = d.agentVersion;
  req.OS = std::move(host.os);
  req.Hardware = std::move(host.hardware);

  auto resp = post(ctx, d, kEnrollPath, json::encode(req));
  if (!resp) return fail(resp.error().wrap("enroll request"));
  if (resp->status != 200) {
    return fail(errorf("enroll rejected ({}): {}", resp->status, bodyExcerpt(resp->body)));
  }
  auto er = json::decode<protocol::EnrollResponse>(resp->body);
  if (!er) return fail(er.error().wrap("decode enroll response"));
  // An answer without both would be saved as "enrolled" yet leave the node
  // unable to connect; refuse it instead of reporting success.
  if (er->NodeID.empty() || er->Credential.empty()) {
    return fail(Error("decode enroll response: the answer has no node_id or no credential"));
  }
  // Saved only after both fields are checked, so a partial answer never marks the node enrolled.
  if (auto st = d.id->SaveEnrollment(er->NodeID, er->Credential); !st) {
    return fail(st.error().wrap("save enrollment"));
  }
  // Only the node id is logged; the credential never goes to the log.
  d.log.info("enrolled", {{"node", er->NodeID}});
  return ok();
}

Status LoginBrowser(const Context& ctx, const EnrollDeps& d) {
  HostDescription host = describe(ctx, d);
  protocol::DeviceCodeRequest req;
  req.PublicKey = d.id->PublicKeyB64();
  req.AgentVersion = d.agentVersion;
  req.OS = std::move(host.os);
  req.Hardware = std::move(host.hardware);
  protocol::DeviceCodeResponse code;
  if (auto st = postJSON(ctx, d, kDeviceCodePath, req, code); !st) {
    return fail(st.error().wrap("start browser login"));
  }

  // The complete address is preferred when present; an empty one falls back to the plain
  // verification address.
  const std::string& address = code.VerificationURIComplete.empty() ? code.VerificationURI
                                                                      : code.VerificationURIComplete;
  put(d.out, fmt::format("\nTo add this machine, open this URL and approve it:\n\n    {}\n\n", address));
  put(d.out, fmt::format("Verification code: {}\n\nWaiting for approval…\n", code.UserCode));
  // The opener's result is discarded, so a browser that fails to start leaves the printed address
  // as the way in.
  if (d.openBrowser) (void)d.openBrowser(address);

  const Clock& clock = *d.clock;
  using std::chrono::seconds;
  // A figure below 1 s takes the 3 s default. Any other figure is held to between 1 s and 5 min
  // before it becomes a duration, so INT64_MAX polls every 5 min.
  Duration interval = code.IntervalSeconds < 1
                          ? kDefaultPollInterval
                          : boundedDuration<seconds>(code.IntervalSeconds, seconds(1), kMaxPollInterval);
  // Zero or a negative figure takes the 600 s default; larger figures are held to at most 1 h.
  Duration expiry = code.ExpiresInSeconds <= 0
                        ? kDefaultLoginExpiry
                        : boundedDuration<seconds>(code.ExpiresInSeconds, seconds(1), kMaxLoginExpiry);
  // The deadline is fixed once, before the first wait, so time spent in slow or failed polls
  // counts against it.
  WallTime deadline = clock.now() + std::chrono::duration_cast<WallTime::duration>(expiry);

  protocol::DeviceTokenRequest poll;
  poll.DeviceCode = code.DeviceCode;
  protocol::DeviceTokenResponse answer;
  for (;;) {
    // Every poll, the first included, comes after a full interval; a context that ends during the
    // wait returns its error.
    if (!clock.sleep(ctx, interval)) return fail(ctx.err());
    // Checked after each wait. With a 2 s interval and a 5 s expiry, polls go out at 2 and 4 s,
    // and at 6 s the flow ends as timed out.
    if (clock.now() > deadline) return fail(kErrLoginTimedOut);
    // Cleared before each poll so that fields from an earlier answer cannot carry over into a
    // later decode.
    answer = {};
    // A failed poll is retried at the next interval until the deadline.
    if (!postJSON(ctx, d, kDeviceTokenPath, poll, answer)) {
      // A poll that failed because the caller's context ended stops here instead of waiting
      // another interval.
      if (ctx.done()) return fail(ctx.err());
      continue;
    }
    // Any other status, such as pending or slow_down, keeps polling at the same interval.
    if (answer.Status == protocol::kDeviceDenied) return fail(kErrLoginDenied);
    if (answer.Status == protocol::kDeviceApproved) break;
  }
  if (answer.NodeID.empty() || answer.Credential.empty()) {
    return fail(Error("save enrollment: the approval carries no node_id or no credential"));
  }
  if (auto st = d.id->SaveEnrollment(answer.NodeID, answer.Credential); !st) {
    return fail(st.error().wrap("save enrollment"));
  }
  d.log.info("enrolled via browser login", {{"node", answer.NodeID}});
  return ok();
}

Status openBrowser(const process::Environment& env, const std::string& address) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The opener is looked up on the PATH of the given environment, not the agent's own, so a caller
  // can choose which opener runs.
  auto path = process::findProgram(opener, env.get("PATH"));
  if (!path) return fail(path.error().wrap(fmt::format("start {}", opener)));
  // The opener starts with the default signal handling (the agent blocks
  // SIGINT and SIGTERM to take them on one thread).
  auto proc = process::Process::spawn({.path = *path, .args = {address}, .argv0 = opener, .env = env.entries()});
  if (!proc) return fail(proc.error().wrap(fmt::format("start {}", opener)));
  // Not waited for by the caller; reaped here so it does not linger as a zombie.
  std::thread([p = std::move(*proc)]() mutable { (void)p.wait(); }).detach();
  return ok();
}

}  // namespace calvex::hubapi
