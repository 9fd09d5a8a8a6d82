// What a resumable download reads from an answer: the Content-Range of a
// partial (206) or refused (416) answer, and the validator to resume against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/http/client.h"

namespace calvex::http {

// "bytes first-last/total", "bytes first-last/*" or "bytes */total".
struct ContentRange {
  int64_t first = -1;  // -1 for "*" (a 416's form)
  int64_t last = -1;
  int64_t total = -1;  // -1 for "*": length unknown
  bool operator==(const ContentRange&) const = default;
};

// The header's value parsed strictly (unit "bytes", decimal figures,
// first ≤ last < total); nullopt for anything else.
std::optional<ContentRange> parseContentRange(std::string_view value);

// What to send as If-Range when resuming the answer's body: its ETag when
// that is strong, else its Last-Modified, else "" (a weak ETag may not be
// used for ranges).
std::string resumeValidator(const Response& resp);

}  // namespace calvex::http
