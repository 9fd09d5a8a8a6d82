// A large file fetched over several connections at once, each range written
// in place into the ".part" (pwrite), with the record of finished spans
// (range_record.h) beside it.
//
// The record is replaced every second while bytes arrive, and once more when
// the transfers end short of the whole file; it claims only bytes already
// written, so a process killed at any moment loses at most the last second
// of each range. (The .part's bytes reach the device when the file is
// committed, as with a single stream: a power cut mid-download is caught by
// the digest, when one is expected.)
//
// Every request asks for "Range: bytes=<from>-<to>" with "If-Range:
// <validator>". One thread per connection takes a span that nobody fetches;
// when none is left it takes the far half of the largest span still being
// fetched, so connections stay busy to the end. The answers decide:
//   206 of the asked span, same validator   bytes go in place
//   206 or 200 with another validator        the file changed: every range
//                                            restarts (the old bytes go)
//   200 with our validator                   the server stopped answering
//                                            ranges: the longest finished
//                                            head is kept, one stream takes
//                                            over
//   a stall, a dropped connection, another   the range is asked again from
//   status                                   where it stands; after three
//                                            such failures of one range, one
//                                            connection goes on alone, and
//                                            three more end the download
// The SHA-256, when one is expected, is computed once over the whole .part.
#pragma once

#include <cstdint>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"
#include "services/agent/internal/runtime/modelstore/download.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"

namespace calvex::runtime {

// Files at least this big, from servers that answer ranges and name a
// validator, are fetched in ranges.
inline constexpr int64_t kMinRangedSize = int64_t{64} << 20;
// Failures of one range before one connection goes on alone.
inline constexpr int kRangeFailures = 3;

enum class RangedEnd {
  kWhole,     // every byte is in the .part (and its digest matched)
  kChanged,   // the file changed on the server: the caller starts over
  kNoRanges,  // the server no longer answers ranges: the .part now holds
              // only its finished head, with the validator file beside it
              // and no record, ready for a single stream
};

// Fetches what rec does not hold yet, over up to d.connections connections.
// rec must already be on disk as d's record. Errors: the transfers' (a
// stalled range as "download %s: stalled for %s"), write errors naming the
// file, "checksum mismatch for %s: got %s want %s" (every file deleted), and
// the context's; the .part and its record stay for the next attempt.
Result<RangedEnd> fetchRanges(const Context& ctx, const http::Client& client, const DownloadJob& d,
                              const RangeRecord& rec);

}  // namespace calvex::runtime
