/*
 * Keeps an ordered list of "NAME=value" strings and scans it linearly; lookup and set share one
 * matcher, so they always agree on which entry a name refers to.
 */
#include "packages/process/environment.h"

namespace calvex::process {

namespace {

// True only when entry is name followed directly by "=": "PATHX=no" does not match PATH, and
// "NOEQUALS" matches nothing.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment Environment::fromBlock(const char* const* block) {
  std::vector<std::string> entries;
  for (const char* const* e = block; e && *e; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string> Environment::lookup(std::string_view name) const {
  for (const auto& e : entries_) {
    if (named(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : entries_) {
    if (named(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

}  // namespace calvex::process
