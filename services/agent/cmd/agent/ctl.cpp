/*
 * Dispatches `ctl` on its first argument, either to one fetch from the local API socket in the
 * data directory or to a poll that gathers several fetches. Each answer is encoded to compact
 * JSON, then indented and printed by write. A failed single fetch is returned as a failure wrapped
 * with the unreachable message. Poll instead folds each failure into its errors map and still
 * prints.
 */
#include "services/agent/cmd/agent/ctl.h"

#include <map>

#include "packages/core/pathutil.h"
#include "packages/json/record.h"
#include "services/agent/internal/localapi/client.h"
#include "services/agent/internal/localapi/indent.h"
#include "services/agent/internal/localapi/server.h"

namespace calvex::agent {
namespace {

// What `ctl poll` prints (before indenting).
struct PollAnswer {
  // Each holds already encoded JSON, so an answer is embedded as an object rather than as a quoted
  // string; a failed part leaves its member empty for omitempty to drop.
  json::Raw enrollment, status, models, account;
  // Keyed by part name, with an entry only for each part that failed.
  std::map<std::string, std::string> errors;

  static auto jsonFields() {
    using json::field;
    using json::omitempty;
    return json::fields(field("enrollment", &PollAnswer::enrollment, omitempty),
                        field("status", &PollAnswer::status, omitempty),
                        field("models", &PollAnswer::models, omitempty),
                        field("account", &PollAnswer::account, omitempty),
                        field("errors", &PollAnswer::errors, omitempty));
  }
};

// Output errors are ignored, so this always returns ok; the only failures runCtl reports come from
// fetching or from bad arguments.
Status write(std::string_view compact, std::FILE* out) {
  std::string text = localapi::indentJSON(compact);
  text.push_back('\n');
  // A closed standard output is not worth a failure here.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  return ok();
}

template <class T>
Status print(const Result<T>& r, std::FILE* out) {
  // A failed fetch prints nothing and returns the wrapped error.
  if (!r) return fail(r.error().wrap(kCtlUnreachable));
  return write(json::encode(*r), out);
}

// One part of the poll answer: its JSON, or its error under key.
template <class T>
void part(PollAnswer& a, json::Raw PollAnswer::*member, const std::string& key, const Result<T>& r) {
  if (r) {
    a.*member = json::Raw(json::encode(*r));
  } else {
    a.errors[key] = r.error().wrap(kCtlUnreachable).message();
  }
}

Status poll(const std::string& sock, std::FILE* out, const std::function<Result<std::string>()>& enrollment) {
  PollAnswer a;
  // The callback's text is taken as JSON as it stands. Its error is stored unwrapped, since it is
  // not about reaching the agent.
  if (auto disk = enrollment()) {
    a.enrollment = json::Raw(std::move(*disk));
  } else {
    a.errors["enrollment"] = disk.error().message();
  }
  auto status = localapi::Fetch(sock);
  part(a, &PollAnswer::status, "status", status);
  // An agent that did not answer the first question is not asked twice
  // more: each would wait for it again.
  if (status || !status.error().is(kErrTimeout)) {
    part(a, &PollAnswer::models, "models", localapi::FetchModels(sock));
    part(a, &PollAnswer::account, "account", localapi::FetchAccount(sock));
  } else {
    // Both copy the status entry that part just wrote, so all three keys carry the same wrapped
    // timeout text.
    a.errors["models"] = a.errors["account"] = a.errors["status"];
  }
  // Succeeds whatever parts failed.
  return write(json::encode(a), out);
}

}  // namespace

Status runCtl(const std::vector<std::string>& args, const config::Config& cfg, std::FILE* out,
              const std::function<Result<std::string>()>& enrollment) {
  // Both an empty argument list and an unknown first word fail with the usage text.
  if (args.empty()) return fail(Error(std::string(kCtlUsage)));
  std::string sock = joinPath(cfg.DataDir, localapi::kSocketName);
  const std::string& what = args[0];
  if (what == "status") return print(localapi::Fetch(sock), out);
  if (what == "models") return print(localapi::FetchModels(sock), out);
  if (what == "account") return print(localapi::FetchAccount(sock), out);
  if (what == "poll") return poll(sock, out, enrollment);
  return fail(Error(std::string(kCtlUsage)));
}

}  // namespace calvex::agent
