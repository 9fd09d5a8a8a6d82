#include "services/agent/cmd/agent/ctl.h"

#include "packages/core/pathutil.h"
#include "services/agent/internal/localapi/client.h"
#include "services/agent/internal/localapi/indent.h"
#include "services/agent/internal/localapi/server.h"

namespace calvex::agent {
namespace {

template <class T>
Status print(const Result<T>& r, std::FILE* out) {
  if (!r) return fail(r.error().wrap(kCtlUnreachable));
  std::string text = localapi::indentJSON(json::encode(*r));
  text.push_back('\n');
  // A closed standard output is not worth a failure here.
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  return ok();
}

}  // namespace

Status runCtl(const std::vector<std::string>& args, const config::Config& cfg, std::FILE* out) {
  if (args.empty()) return fail(Error(std::string(kCtlUsage)));
  std::string sock = joinPath(cfg.DataDir, localapi::kSocketName);
  const std::string& what = args[0];
  if (what == "status") return print(localapi::Fetch(sock), out);
  if (what == "models") return print(localapi::FetchModels(sock), out);
  if (what == "account") return print(localapi::FetchAccount(sock), out);
  return fail(Error(std::string(kCtlUsage)));
}

}  // namespace calvex::agent
