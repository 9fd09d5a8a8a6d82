// Resumable downloads of big files over home connections that drop, on
// disks that fill.
//
// A download lives on disk in three states: absent; partial ("<file>.part",
// resumed by the next attempt); complete (renamed to its final name, never
// fetched or checked again). Beside a partial file sits
// "<file>.part.validator": the ETag (or Last-Modified) of the answer that
// started it. A resume asks for "Range: bytes=<size of .part>-" with
// "If-Range: <validator>", so a file that changed on the server comes back
// whole (200) and restarts instead of gluing its tail to the old head.
//
// The body streams straight to the .part piece by piece (nothing held back in
// memory), hashed in the same pass when a SHA-256 is expected. Cancelling the
// Context, a dropped connection, a stall, a full disk: each ends the transfer
// with an error and leaves the .part for the next attempt.
//
// A download is committed only when it is known whole. When the transfer
// ends, the bytes on disk are compared with every total the answers
// announced (Content-Length, Content-Range, the hub's size): fewer bytes mean
// the connection closed early, and the transfer resumes; more mean the file
// is not what was announced, and it is deleted. A body delimited only by the
// connection's close says nothing of its length, so one more request asks
// for what follows it: a 416 naming that very size confirms it. Then the
// caller's check (a model file must be a whole GGUF) runs on the .part, which
// is deleted when it fails; only then does it take its final name.
//
//   fetchPart ──► checkPart ──► commitPart
//   (transfers,    (content,     (flush, rename,
//    resumes,       deletes a     final progress)
//    judges ends)   bad .part)
//
// A large file (64 MiB or more) from a server that answers ranges and names
// a validator is fetched over several connections at once instead
// (ranged_download.h): the first answer shows whether it qualifies, and ends
// before its body when it does. Its .part is then written in place, with
// "<file>.part.ranges" beside it in place of the validator file.
//
// The functions hold no lock: the caller keeps two downloads of one file
// apart. They block for the whole transfer; cancel through the Context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"
#include "packages/http/client.h"

namespace calvex::runtime {

inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kValidatorSuffix = ".validator";
// Progress is reported once the file has grown by more than this since the
// last report.
inline constexpr int64_t kProgressStep = int64_t{32} << 20;

// Bytes of the file so far and its full size (0 when the server did not say).
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

struct DownloadJob {
  std::string name;     // for messages: "download <name>: ..."
  std::string url;
  std::string path;     // the final file; the transfer writes path + ".part"
  std::string sha256;   // expected digest as hex (any case), or empty
  ProgressFunc progress;  // may be empty
  // The size the hub announced, in whole MB (rounded, so only a guide);
  // 0 when unknown. Consulted when the server says nothing of the length.
  int64_t expectedMB = 0;
  // Runs on the whole .part before it takes its final name; an error
  // deletes the .part. May be empty.
  std::function<Status(const std::string& partPath)> check = {};
  // Connections a large file may be fetched over at once; 1 fetches every
  // file in a single stream.
  int connections = 1;
};

// The client settings a download needs: no overall time limit, the stall
// limit, no compressed transfer (ranges count the file's own bytes).
http::Options downloadClientOptions(Duration stallLimit, const Clock* clock);

// Brings path + ".part" to the whole file, resuming what is there (and
// again, within the call, after a transfer that ended short of its announced
// end), and verifies it when a digest is expected (the bytes already on disk
// are hashed too). Returns the file's size once it is known whole. Errors:
// the transport's, "download %s: status %d", "download %s: stalled for %s",
// "checksum mismatch for %s: got %s want %s", "download %s: got %d bytes,
// more than the %d announced" and "download %s: empty answer with no length"
// (the .part is deleted), "download %s: ended at byte %d of %d", "download
// %s: the server gives no length and does not confirm one; %d bytes may not
// be the whole file", "download %s: still short of its end after %d
// transfers", "download %s: the file kept changing on the server", write
// errors naming the file, and those of fetchRanges.
Result<int64_t> fetchPart(const Context& ctx, const http::Client& client, const DownloadJob& d);

// Runs the job's check on the whole .part; when it fails, deletes the .part
// and the files beside it and returns "download %s: %w".
Status checkPart(const DownloadJob& d);

// Flushes the complete .part to the device, renames it to the final name,
// drops the files that described it and reports the final progress.
Status commitPart(const DownloadJob& d, int64_t size);

// fetchPart, checkPart, then commitPart.
Status download(const Context& ctx, const http::Client& client, const DownloadJob& d);

// A file that is fetched whole or not at all (shared assets): nothing to do
// when path exists with a size above 0; otherwise GET url into path + ".part"
// (removed on any failure) and rename it to path. No resume, no progress, no
// checksum. Errors: the transport's, "fetch %s: status %d", file errors.
Status fetchIfAbsent(const Context& ctx, const http::Client& client, const std::string& url,
                     const std::string& path);

}  // namespace calvex::runtime
