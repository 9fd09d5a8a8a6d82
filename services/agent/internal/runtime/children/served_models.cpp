/*
 * Decodes a llama-server model listing into names and uses it as a readiness probe.
 * probeServedModel fetches baseURL + "/models" with the body capped at kModelListingLimit.
 * parseServedModels checks the same limit, decodes the JSON into ModelListing, and flattens each
 * entry's id and aliases in order. The probe succeeds only when the wanted alias is among those
 * names.
 */
#include "services/agent/internal/runtime/children/served_models.h"

#include <algorithm>

#include "packages/http/client.h"
#include "packages/json/record.h"

namespace calvex::runtime {

namespace {

struct ServedModel {
  std::string id;
  std::vector<std::string> aliases;
  static auto jsonFields() {
    return json::fields(json::field("id", &ServedModel::id), json::field("aliases", &ServedModel::aliases));
  }
};

struct ModelListing {
  std::vector<ServedModel> data;
  static auto jsonFields() { return json::fields(json::field("data", &ModelListing::data)); }
};

}  // namespace

Result<std::vector<std::string>> parseServedModels(std::string_view body) {
  if (body.size() > kModelListingLimit) return fail(errorf("model listing: longer than {} bytes", kModelListingLimit));
  auto listing = json::decode<ModelListing>(body);
  if (!listing) return fail(listing.error().wrap("model listing"));
  std::vector<std::string> names;
  for (auto& m : listing->data) {
    // Empty ids and aliases are dropped. Duplicates are kept, since only membership is tested.
    if (!m.id.empty()) names.push_back(std::move(m.id));
    for (auto& a : m.aliases) {
      if (!a.empty()) names.push_back(std::move(a));
    }
  }
  return names;
}

bool probeServedModel(const Context& ctx, const std::string& baseURL, std::string_view alias) {
  http::Options opts;
  opts.maxBodyBytes = kModelListingLimit;
  http::Client client(opts);
  auto resp = client.Do(ctx, http::Request::get(baseURL + "/models"));
  // Any transport error or non-200 status is a plain "not yet" rather than an error.
  if (!resp || resp->status != 200) return false;
  auto names = parseServedModels(resp->body);
  return names && std::find(names->begin(), names->end(), alias) != names->end();
}

}  // namespace calvex::runtime
