/*
 * Loads this node's identity from a file credential store at "creds" under the data directory and
 * renders the `status --json` text from it and the configuration. statusJSONOnDisk chains the
 * configuration's load result, the identity load and the rendering, passing on the first failure.
 * printStatusJSON writes the same text and fails on a short write or failed flush.
 */
#include "services/agent/cmd/agent/enrollment.h"

#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"
#include "services/agent/internal/platform/cred_store.h"

namespace calvex::agent {

Result<std::shared_ptr<identity::Identity>> loadIdentity(const config::Config& cfg) {
  auto store = platform::NewFileCredStore(joinPath(cfg.DataDir, "creds"));
  if (!store) return fail(store.error());
  return identity::LoadOrCreate(*store);
}

std::string statusJSON(const identity::Identity& id, const config::Config& cfg) {
  bool enrolled = id.IsEnrolled();
  std::string s = "{\n  \"enrolled\": ";
  s += enrolled ? "true" : "false";
  s += ",\n  \"node_id\": ";
  // An unenrolled node shows an empty node_id, whatever NodeID would return.
  appendJSONString(s, enrolled ? id.NodeID() : std::string(), true);
  s += ",\n  \"hub_url\": ";
  appendJSONString(s, cfg.HubURL, true);
  s += ",\n  \"engine\": ";
  // Any engine name other than "echo", including an empty one, is reported as "builtin".
  appendJSONString(s, cfg.Engine == "echo" ? "echo" : "builtin", true);
  s += ",\n  \"data_dir\": ";
  appendJSONString(s, cfg.DataDir, true);
  s += "\n}\n";
  return s;
}

Result<std::string> statusJSONOnDisk(const Status& loaded, const config::Config& cfg) {
  if (!loaded) return fail(loaded.error());
  auto id = loadIdentity(cfg);
  if (!id) return fail(id.error());
  return statusJSON(**id, cfg);
}

Status printStatusJSON(const identity::Identity& id, const config::Config& cfg, std::FILE* out) {
  std::string s = statusJSON(id, cfg);
  if (std::fwrite(s.data(), 1, s.size(), out) != s.size() || std::fflush(out) != 0) {
    return fail(Error("write status: output closed"));
  }
  return ok();
}

}  // namespace calvex::agent
