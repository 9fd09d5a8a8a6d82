/*
 * Takes the PNG bytes out of a diffusion server's generation answer and the message out of its
 * error answers. firstEntry walks the JSON with a streaming reader. It decodes only the first
 * element of "data" and skips everything else, so later entries never have to match ImageEntry.
 * parseGenerationAnswer then base64-decodes that entry and has checkPNG confirm the bytes before
 * returning them. Errors are wrapped or rewrapped so that the messages carry the prefixes the
 * header lists.
 */
#include "services/agent/internal/runtime/diffusion/answer.h"

#include <algorithm>
#include <optional>

#include "packages/core/text.h"
#include "packages/crypto/base64.h"
#include "packages/json/reader.h"
#include "packages/json/record.h"
#include "services/agent/internal/runtime/diffusion/png_check.h"

namespace calvex::runtime {

namespace {

struct ImageEntry {
  std::string b64_json;
  static auto jsonFields() { return json::fields(json::field("b64_json", &ImageEntry::b64_json)); }
};

struct ErrorAnswer {
  std::optional<std::string> error;
  std::string message;
  static auto jsonFields() {
    return json::fields(json::field("error", &ErrorAnswer::error), json::field("message", &ErrorAnswer::message));
  }
};

// The exact comparison runs before equalFold, so a key such as "Data" still counts as "data".
bool isKey(std::string_view key, std::string_view want) {
  return key == want || equalFold(key, want);
}

// The first entry of "data" (nullopt when there is none); the rest of the
// document is checked for syntax and skipped.
Result<std::optional<ImageEntry>> firstEntry(std::string_view body) {
  json::Reader r(body);
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != json::Kind::kObject) {
    return fail(json::TypeError{"", json::kindName(*kind), "object", ""}.toError());
  }
  CALVEX_TRY(r.beginObject());
  std::optional<ImageEntry> first;
  std::string key;
  for (;;) {
    auto more = r.nextMember(key);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (!isKey(key, "data")) {
      CALVEX_TRY(r.skip());
      continue;
    }
    auto k = r.peek();
    if (!k) return fail(k.error());
    if (*k == json::Kind::kNull) {
      CALVEX_TRY(r.readNull());
      // A null "data" clears any entry taken from an earlier "data" key, so with repeated keys the
      // last one decides.
      first.reset();
      continue;
    }
    if (*k != json::Kind::kArray) return fail(json::TypeError{"data", json::kindName(*k), "array", ""}.toError());
    CALVEX_TRY(r.beginArray());
    first.reset();
    // head is true only for the first element; later ones go through r.skip, which still checks
    // their syntax.
    for (bool head = true;; head = false) {
      auto elem = r.nextElement();
      if (!elem) return fail(elem.error());
      if (!*elem) break;
      if (!head) {
        CALVEX_TRY(r.skip());
        continue;
      }
      ImageEntry e;
      if (auto st = json::decodeValue(r, e); !st) return fail(json::detail::withPath(st.error(), "data"));
      first = std::move(e);
    }
  }
  // finish makes bytes after the object an error.
  CALVEX_TRY(r.finish());
  return first;
}

}  // namespace

Result<std::string> parseGenerationAnswer(std::string_view body) {
  auto entry = firstEntry(body);
  if (!entry) return fail(entry.error().wrap("diffusion: unparseable image response"));
  // No entry, an empty b64_json and an entry without that key (which leaves it empty) all give
  // kNoImageMessage.
  if (!*entry || (*entry)->b64_json.empty()) return fail(Error(std::string(kNoImageMessage)));
  auto png = crypto::base64Decode((*entry)->b64_json);
  if (!png) return fail(png.error().wrap("diffusion: bad base64 image"));
  // rewrap makes a non-PNG payload read as "no image" rather than as a decoding error.
  if (auto st = checkPNG(*png); !st) return fail(st.error().rewrap(std::string(kNoImageMessage)));
  return std::move(*png);
}

std::string diffusionErrorMessage(std::string_view body) {
  // Both conditions must hold: {"error":"server_error","message":""} falls through to
  // parseEngineErrorMessage.
  if (auto e = json::decode<ErrorAnswer>(body); e && e->error && !e->message.empty()) return e->message;
  return parseEngineErrorMessage(body);
}

EngineHTTPError diffusionHTTPError(int status, std::string_view body) {
  // Only the first kMaxEngineErrorBody bytes are parsed, so a cut body may fail to decode here and
  // is left to the common rule.
  std::string message = diffusionErrorMessage(body.substr(0, std::min(body.size(), kMaxEngineErrorBody)));
  if (message.empty()) message = fmt::format("engine returned status {}", status);
  return EngineHTTPError{status, std::move(message)};
}

}  // namespace calvex::runtime
