#include "services/agent/internal/runtime/modelstore/model_names.h"

#include "packages/core/files.h"
#include "packages/core/pathutil.h"
#include "packages/crypto/sha256.h"
#include "packages/json/record.h"

namespace calvex::runtime {

namespace {

constexpr std::string_view kProjectorIDSuffix = ".mmproj";
// The record holds one line per model ever claimed; far below this.
constexpr size_t kMaxRecordBytes = 4 << 20;

struct NamesRecord {
  std::map<std::string, std::string> names;
  static auto jsonFields() { return json::fields(json::field("names", &NamesRecord::names)); }
};

// Hash digits of a distinct name: 8, and more only in the unlikely case that
// an id already took the shorter form as its plain name.
constexpr size_t kHashDigits[] = {8, 16, 64};

bool givenName(const std::string& id, const std::string& name) {
  if (id.empty()) return false;
  if (name == sanitizeID(id)) return true;
  for (size_t n : kHashDigits) {
    if (name == distinctName(id, n)) return true;
  }
  return false;
}

}  // namespace

std::string sanitizeID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  }
  return out;
}

std::string distinctName(std::string_view id, size_t hashDigits) {
  return sanitizeID(id) + "-" + crypto::sha256Hex(id).substr(0, hashDigits);
}

Result<std::map<std::string, std::string>> parseModelNames(std::string_view bytes) {
  auto rec = json::decode<NamesRecord>(bytes);
  if (!rec) return fail(rec.error());
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> owners;
  for (auto& [id, name] : rec->names) {
    // A name no id could have been given would be a path we never chose.
    if (!givenName(id, name) || !owners.emplace(name, id).second) continue;
    out.emplace(id, name);
  }
  return out;
}

std::string encodeModelNames(const std::map<std::string, std::string>& names) {
  return json::encode(NamesRecord{names}) + "\n";
}

ModelNames::ModelNames(std::string dir, telemetry::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {
  const std::string path = joinPath(dir_, std::string(kModelNamesFile));
  auto bytes = readFileLimited(path, kMaxRecordBytes);
  if (!bytes) {
    if (!is(bytes.error(), kErrNotFound)) log_.warn("model names unreadable; starting afresh", {{"err", bytes.error()}});
    return;
  }
  auto parsed = parseModelNames(*bytes);
  if (!parsed) {
    log_.warn("model names unreadable; starting afresh", {{"err", parsed.error()}});
    return;
  }
  names_ = std::move(*parsed);
  for (const auto& [id, name] : names_) owners_.emplace(name, id);
}

std::string ModelNames::nameLocked(std::string_view id) const {
  if (id.ends_with(kProjectorIDSuffix) && id.size() > kProjectorIDSuffix.size()) {
    return nameLocked(id.substr(0, id.size() - kProjectorIDSuffix.size())) + std::string(kProjectorIDSuffix);
  }
  if (auto it = names_.find(std::string(id)); it != names_.end()) return it->second;
  std::string plain = sanitizeID(id);
  if (!owners_.contains(plain)) return plain;
  for (size_t n : kHashDigits) {
    std::string name = distinctName(id, n);
    if (!owners_.contains(name)) return name;
  }
  return distinctName(id, 64);  // taken by an id with the same SHA-256: never
}

std::string ModelNames::nameFor(std::string_view id) const {
  std::lock_guard lk(mu_);
  return nameLocked(id);
}

std::string ModelNames::claim(std::string_view idView) {
  std::string id(idView);
  // A projector is claimed through its model.
  if (id.ends_with(kProjectorIDSuffix) && id.size() > kProjectorIDSuffix.size()) {
    id.resize(id.size() - kProjectorIDSuffix.size());
  }
  std::string out;
  {
    std::lock_guard lk(mu_);
    std::string name = nameLocked(id);
    if (names_.contains(id) || owners_.contains(name)) return nameLocked(idView);
    names_.emplace(id, name);
    owners_.emplace(name, id);
    out = nameLocked(idView);
  }
  save();
  return out;
}

std::optional<std::string> ModelNames::ownerOf(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = owners_.find(std::string(name));
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

void ModelNames::release(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    auto it = owners_.find(std::string(name));
    if (it == owners_.end()) return;
    names_.erase(it->second);
    owners_.erase(it);
  }
  save();
}

void ModelNames::save() const {
  // One writer at a time, each writing the state as it is when its turn
  // comes: the last write holds the last change. Lookups never wait for it.
  std::lock_guard saving(saveMu_);
  std::map<std::string, std::string> names;
  {
    std::lock_guard lk(mu_);
    names = names_;
  }
  if (auto r = makeDirs(dir_, 0755); !r) {
    log_.warn("model names not saved", {{"err", r.error()}});
    return;
  }
  if (auto r = writeFileAtomic(joinPath(dir_, std::string(kModelNamesFile)), encodeModelNames(names), 0644); !r) {
    log_.warn("model names not saved", {{"err", r.error()}});
  }
}

}  // namespace calvex::runtime
