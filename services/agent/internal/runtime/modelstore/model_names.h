// Which file each model id's weights live in.
//
// A model's file is named after its id with "/", backslash, ":" and space
// turned into "_" (sanitizeID), so "org/m" and "org_m" would share one file.
// The first id to use a name owns it; another id whose sanitized form is
// taken gets its own name, the sanitized id, "-" and the first 8 hex digits
// of the SHA-256 of the exact id. Ids that clash with nobody keep the plain
// name, so files stored before this record existed stay valid. Each claim is
// kept in "model-names.json" in the models directory, so a restart resolves
// every id to the same file; a claim is dropped when its files are deleted.
//
// The record is a cache of decisions, not a source of truth: one that cannot
// be read starts empty (with a warning), one that cannot be written is
// logged, and neither fails the download or load that claimed. Entries whose
// name could not have been given to their id are ignored, so an edited
// record cannot point a model outside the directory.
//
// Safe from any thread. One small lock guards the maps (never held across
// the record's write); a second keeps writes of the record in order.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"
#include "packages/telemetry/logger.h"

namespace calvex::runtime {

inline constexpr std::string_view kModelNamesFile = "model-names.json";

// The id with every "/", backslash, ":" and space replaced by "_".
std::string sanitizeID(std::string_view id);
// The name an id gets when its sanitized form belongs to another id: the
// sanitized id, "-" and the first hashDigits hex digits of its SHA-256.
std::string distinctName(std::string_view id, size_t hashDigits = 8);

// The record's entries (id -> name). Errors: the JSON reader's; entries whose
// name is neither the id's sanitized form nor its distinct name, and second
// claims on one name, are left out.
Result<std::map<std::string, std::string>> parseModelNames(std::string_view bytes);
std::string encodeModelNames(const std::map<std::string, std::string>& names);

class ModelNames {
 public:
  // Loads the record from dir (none yet is an empty record).
  ModelNames(std::string dir, telemetry::Logger log);

  // The name (file name without extension) of id's weights: its claimed
  // name; else its sanitized form, unless another id claimed that, then its
  // distinct name. An id ending in ".mmproj" (a model's projector) is named
  // after its model. Claims nothing.
  std::string nameFor(std::string_view id) const;
  // nameFor(id), claimed for id when it was not yet (and the record saved).
  std::string claim(std::string_view id);
  // The id that claimed name, if any.
  std::optional<std::string> ownerOf(std::string_view name) const;
  // Drops the claim on name: its files are gone.
  void release(std::string_view name);

 private:
  std::string nameLocked(std::string_view id) const;
  void save() const;

  const std::string dir_;
  const telemetry::Logger log_;
  mutable std::mutex saveMu_;  // taken before mu_, never after
  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;   // id -> name
  std::map<std::string, std::string> owners_;  // name -> id
};

}  // namespace calvex::runtime
