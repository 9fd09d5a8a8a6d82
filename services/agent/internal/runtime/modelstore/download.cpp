#include "services/agent/internal/runtime/modelstore/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/crypto/sha256.h"
#include "packages/http/range.h"
#include "packages/process/unique_fd.h"
#include "services/agent/internal/runtime/modelstore/part_files.h"
#include "services/agent/internal/runtime/modelstore/ranged_download.h"
#include "packages/core/text.h"

namespace calvex::runtime {
namespace {

using process::UniqueFd;

constexpr int64_t kMB = 1048576;
// Transfers of one fetchPart: the first, resumes after early closes that
// made progress, a confirmation of a length nobody announced, and a restart.
constexpr int kMaxTransfers = 6;

// Ends the transfer from the head callback when the answer carries no body
// worth reading; the status is looked at afterwards.
inline const ErrorKind kErrNoBody{"download: answer without a usable body"};
// Ends the first transfer at its head when the file is to be fetched in
// ranges instead.
inline const ErrorKind kErrGoRanged{"download: fetched in ranges"};
// Times one fetch starts over because the file changed on the server.
constexpr int kMaxChanges = 2;

Status syncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail(errnoError(errno, "open " + path));
  if (::fdatasync(fd.get()) != 0) return fail(errnoError(errno, "sync " + path));
  return ok();
}

// Content-Length as a number; nullopt when absent or not one.
std::optional<int64_t> contentLength(const http::Response& r) {
  return parseDigits(r.header("Content-Length"));
}

// One GET of the file: what it asked for and what came of it.
struct Attempt {
  Attempt(const DownloadJob& dl, const std::string& partPath, const std::string& validatorPath)
      : d(dl), part(partPath), validatorFile(validatorPath) {}

  const DownloadJob& d;
  const std::string& part;
  const std::string& validatorFile;
  int64_t offset = 0;  // bytes of .part asked to be kept (the Range start)
  // Only asks whether the .part is whole: a server that answers with the
  // whole file again (200) is not read.
  bool confirming = false;

  int status = 0;
  http::Response head;
  UniqueFd out;
  int64_t written = 0;  // file size so far
  // What the answer announced: where its body ends in the file, and the
  // whole file's size; nullopt when it did not say.
  std::optional<int64_t> bodyEnd;
  std::optional<int64_t> wholeSize;
  int64_t reported = 0;  // file size at the last progress call
  std::optional<crypto::Sha256Hasher> hash;
  // Set (by the caller) when the file may be fetched in ranges; set by the
  // head to the record to start from when it is.
  std::optional<RangeRecord>* ranged = nullptr;

  Status onHead(const http::Response& r) {
    status = r.status;
    head = r;
    if (ranged && !confirming) {
      if (auto rec = rangedStart(r)) {
        *ranged = std::move(rec);
        return fail(kErrGoRanged);
      }
    }
    if (status == 200 && confirming) return fail(kErrNoBody);
    if (status == 200) return startOver(r);
    if (status == 206) return resume(r);
    return fail(kErrNoBody);
  }

  // The record a ranged fetch starts from, when the answer qualifies: the
  // whole file's size known and large, ranges answered (a 206, or a 200 that
  // says it accepts them), a validator to hold every range to.
  std::optional<RangeRecord> rangedStart(const http::Response& r) const {
    RangeRecord rec;
    rec.validator = http::resumeValidator(r);
    if (!plausibleValidator(rec.validator)) return std::nullopt;
    if (r.status == 200) {
      auto n = contentLength(r);
      if (!n || r.header("Accept-Ranges") != "bytes") return std::nullopt;
      rec.size = *n;
    } else if (r.status == 206) {
      auto cr = http::parseContentRange(r.header("Content-Range"));
      if (!cr || cr->first != offset || cr->total <= 0) return std::nullopt;
      rec.size = cr->total;
      if (offset > 0) rec.done.push_back({0, offset});  // the validator held: the head is the file's
    } else {
      return std::nullopt;
    }
    if (rec.size < kMinRangedSize) return std::nullopt;
    return rec;
  }

  // A whole file: truncate first, then record its validator, so a kill in
  // between never pairs old bytes with the new file's validator.
  Status startOver(const http::Response& r) {
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return fail(errnoError(errno, "create " + part));
    offset = 0;
    written = 0;
    std::string v = http::resumeValidator(r);
    if (plausibleValidator(v)) {
      CALVEX_TRY(writeFileAtomic(validatorFile, v + "\n", 0644));
    } else {
      ::unlink(validatorFile.c_str());
    }
    if (!d.sha256.empty()) hash.emplace();
    bodyEnd = wholeSize = contentLength(r);
    return ok();
  }

  Status resume(const http::Response& r) {
    std::optional<http::ContentRange> range;
    if (auto cr = r.header("Content-Range"); !cr.empty()) {
      range = http::parseContentRange(cr);
      if (!range || range->first != offset) {
        return fail(errorf("download {}: asked for bytes from {}, got range \"{}\"", d.name, offset, cr));
      }
    }
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) return fail(errnoError(errno, "open " + part));
    written = offset;
    if (!d.sha256.empty()) {
      hash.emplace();
      CALVEX_TRY(hashPrefix(part, offset, *hash));
    }
    if (range) {
      bodyEnd = range->last + 1;
      if (range->total > 0) wholeSize = range->total;
    } else if (auto n = contentLength(r)) {
      bodyEnd = offset + *n;
    }
    // We asked for everything from offset on: without a total, the answer's
    // end is the file's.
    if (!wholeSize) wholeSize = bodyEnd;
    return ok();
  }

  Status onBody(std::string_view piece) {
    CALVEX_TRY(writeAll(out.get(), piece, part));
    if (hash) hash->update(piece);
    written += static_cast<int64_t>(piece.size());
    if (d.progress && written - reported > kProgressStep) {
      reported = written;
      d.progress(written, wholeSize.value_or(0));
    }
    return ok();
  }
};

// How a transfer that ended without an error left the .part.
enum class PartEnd {
  kWhole,        // every announced total matches
  kShort,        // fewer bytes than announced: the connection closed early
  kUnconfirmed,  // nothing was announced: only the server can say
};

// Compares the bytes on disk with every total the answer announced. More
// bytes than announced is an error: the file is not the one described.
Result<PartEnd> judgeEnd(const Attempt& a) {
  for (const auto& announced : {a.bodyEnd, a.wholeSize}) {
    if (announced && a.written > *announced) {
      return fail(errorf("download {}: got {} bytes, more than the {} announced", a.d.name, a.written, *announced));
    }
  }
  if (a.bodyEnd && a.written < *a.bodyEnd) return PartEnd::kShort;
  if (a.wholeSize) return a.written < *a.wholeSize ? PartEnd::kShort : PartEnd::kWhole;
  return PartEnd::kUnconfirmed;
}

// Whether the hub's size (whole MB, rounded either way) allows size bytes to
// be the whole file; the content check catches a file cut in its last MB.
bool hubSizeAllows(const DownloadJob& d, int64_t size) {
  return d.expectedMB > 0 && size >= (d.expectedMB - 1) * kMB;
}

// Deletes a .part that can never become the file, and says why.
Error dropPart(const std::string& part, const std::string& validatorFile, Error why) {
  ::unlink(part.c_str());
  ::unlink((part + std::string(kRangesSuffix)).c_str());
  ::unlink(validatorFile.c_str());
  return why;
}

// The record of a download fetched in ranges, when there is one to trust. A
// record that cannot be read leaves the .part's bytes unaccounted for: both
// go. A record without its .part goes. True when out holds the record.
Result<bool> loadRecord(const PartFiles& f, RangeRecord& out) {
  auto text = readFileLimited(f.ranges, kMaxRangeRecordBytes + 1);
  if (!text) return false;
  auto rec = parseRangeRecord(*text);
  if (rec && fileExists(f.part)) {
    out = std::move(*rec);
    return true;
  }
  if (::unlink(f.part.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + f.part));
  ::unlink(f.ranges.c_str());
  return false;
}

}  // namespace

http::Options downloadClientOptions(Duration stallLimit, const Clock* clock) {
  http::Options o;
  o.timeout = Duration::zero();
  o.stallLimit = stallLimit;
  o.clock = clock;
  o.compressed = false;
  return o;
}

namespace {

// The single stream: transfers, resumes and judges ends as the file header
// says. When ranged is given and the first answer qualifies, ends at that
// answer's head with kErrGoRanged and the record to start from in *ranged.
Result<int64_t> fetchStream(const Context& ctx, const http::Client& client, const DownloadJob& d,
                            std::optional<RangeRecord>* ranged) {
  const std::string part = d.path + std::string(kPartSuffix);
  const std::string validatorFile = part + std::string(kValidatorSuffix);

  bool restarted = false;   // after a 416 that did not match the .part
  bool confirming = false;  // the last transfer said nothing of its length
  int64_t lastShort = -1;   // .part size after the last transfer that ended short
  for (int pass = 0; pass < kMaxTransfers; ++pass) {
    Attempt a(d, part, validatorFile);
    a.offset = fileSize(part);
    a.confirming = confirming && a.offset > 0;
    a.ranged = pass == 0 ? ranged : nullptr;
    http::Request req = http::Request::get(d.url);
    if (a.offset > 0) {
      req.rangeFrom = a.offset;
      if (auto v = readFileLimited(validatorFile, kMaxValidator + 1)) {
        std::string text = *v;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (plausibleValidator(text)) req.headers.push_back({"If-Range", text});
      }
    }

    auto r = client.Stream(
        ctx, req, [&](const http::Response& h) { return a.onHead(h); },
        [&](std::string_view piece) { return a.onBody(piece); });

    if (a.ranged && *a.ranged) return fail(kErrGoRanged);
    if (!r && !is(r.error(), kErrNoBody)) {
      if (is(r.error(), http::kErrStalled)) {
        return fail(r.error().rewrap(
            fmt::format("download {}: stalled for {}", d.name, formatDuration(client.options().stallLimit))));
      }
      return fail(r.error());
    }

    if (a.status == 416) {
      // The .part is the whole file, and the server says so: killed after
      // the last byte but before the rename, or a length confirmed.
      auto range = http::parseContentRange(a.head.header("Content-Range"));
      if (a.offset > 0 && range && range->first < 0 && range->total == a.offset) {
        if (!d.sha256.empty()) {
          crypto::Sha256Hasher h;
          CALVEX_TRY(hashPrefix(part, a.offset, h));
          std::string got = h.finishHex();
          if (!equalHex(got, d.sha256)) {
            return fail(dropPart(part, validatorFile,
                            errorf("checksum mismatch for {}: got {} want {}", d.name, got, d.sha256)));
          }
        }
        return a.offset;
      }
      if (a.offset > 0 && !restarted) {
        restarted = true;
        confirming = false;
        ::unlink(part.c_str());
        ::unlink(validatorFile.c_str());
        continue;
      }
    }
    if (a.status == 200 && a.confirming) {
      // The server ignores ranges and never says how long the file is: the
      // digest, when one is expected, or else the hub's size is all there is
      // to go by.
      if (!d.sha256.empty()) {
        crypto::Sha256Hasher h;
        CALVEX_TRY(hashPrefix(part, a.offset, h));
        if (equalHex(h.finishHex(), d.sha256)) return a.offset;
      } else if (hubSizeAllows(d, a.offset)) {
        return a.offset;
      }
      return fail(errorf("download {}: the server gives no length and does not confirm one; {} bytes may not be "
                         "the whole file",
                         d.name, a.offset));
    }
    if (a.status != 200 && a.status != 206) return fail(errorf("download {}: status {}", d.name, a.status));

    if (::close(a.out.release()) != 0) return fail(errnoError(errno, "close " + part));
    auto end = judgeEnd(a);
    if (!end) return fail(dropPart(part, validatorFile, end.error()));
    if (*end == PartEnd::kShort) {
      // Closed early: resume at once while each transfer gets further.
      if (a.written == lastShort || a.written == a.offset) {
        return fail(errorf("download {}: ended at byte {} of {}", d.name, a.written,
                           a.wholeSize.value_or(a.bodyEnd.value_or(0))));
      }
      lastShort = a.written;
      confirming = false;
      continue;
    }
    if (*end == PartEnd::kUnconfirmed) {
      if (a.written == 0) {
        return fail(dropPart(part, validatorFile, errorf("download {}: empty answer with no length", d.name)));
      }
      confirming = true;
      continue;
    }
    if (a.hash) {
      std::string got = a.hash->finishHex();
      if (!equalHex(got, d.sha256)) {
        return fail(dropPart(part, validatorFile, errorf("checksum mismatch for {}: got {} want {}", d.name, got, d.sha256)));
      }
    }
    return a.written;
  }
  return fail(errorf("download {}: still short of its end after {} transfers", d.name, kMaxTransfers));
}

}  // namespace

Result<int64_t> fetchPart(const Context& ctx, const http::Client& client, const DownloadJob& d) {
  const PartFiles files(d.path);
  bool rangesAllowed = d.connections > 1;
  for (int changes = 0, handovers = 0;;) {
    RangeRecord rec;
    auto found = loadRecord(files, rec);
    if (!found) return fail(found.error());
    if (*found) {
      auto end = fetchRanges(ctx, client, d, rec);
      if (!end) return fail(end.error());
      if (*end == RangedEnd::kWhole) return rec.size;
      if (*end == RangedEnd::kChanged) {
        removePartFiles(files);
        if (++changes > kMaxChanges) return fail(errorf("download {}: the file kept changing on the server", d.name));
        continue;
      }
      rangesAllowed = false;  // kNoRanges: one stream from the head kept
    }
    std::optional<RangeRecord> ranged;
    auto size = fetchStream(ctx, client, d, rangesAllowed ? &ranged : nullptr);
    if (!ranged) return size;
    if (++handovers > kMaxChanges + 1) {
      return fail(errorf("download {}: the file kept changing on the server", d.name));
    }
    // The .part exists before its record (a record alone is dropped), and
    // the record goes down before the validator file goes: from here on the
    // .part is read through it.
    UniqueFd part(::open(files.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!part) return fail(errnoError(errno, "open " + files.part));
    CALVEX_TRY(writeFileAtomic(files.ranges, formatRangeRecord(*ranged), 0644));
  }
}

Status checkPart(const DownloadJob& d) {
  if (!d.check) return ok();
  const std::string part = d.path + std::string(kPartSuffix);
  auto r = d.check(part);
  if (r) return ok();
  return fail(dropPart(part, part + std::string(kValidatorSuffix), r.error().wrap(fmt::format("download {}", d.name))));
}

Status commitPart(const DownloadJob& d, int64_t size) {
  const std::string part = d.path + std::string(kPartSuffix);
  // Another process (the inference server) reads the file by its final name:
  // its bytes reach the device before the name does.
  CALVEX_TRY(syncFile(part));
  if (::rename(part.c_str(), d.path.c_str()) != 0) return fail(errnoError(errno, "rename " + part));
  ::unlink((part + std::string(kValidatorSuffix)).c_str());
  ::unlink((part + std::string(kRangesSuffix)).c_str());
  if (d.progress) d.progress(size, size);
  return ok();
}

Status download(const Context& ctx, const http::Client& client, const DownloadJob& d) {
  auto size = fetchPart(ctx, client, d);
  if (!size) return fail(size.error());
  CALVEX_TRY(checkPart(d));
  return commitPart(d, *size);
}

Status fetchIfAbsent(const Context& ctx, const http::Client& client, const std::string& url,
                     const std::string& path) {
  if (fileSize(path) > 0) return ok();
  const std::string part = path + std::string(kPartSuffix);
  UniqueFd out;
  int status = 0;
  auto r = client.Stream(
      ctx, http::Request::get(url),
      [&](const http::Response& h) -> Status {
        status = h.status;
        if (status != 200) return fail(kErrNoBody);
        out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) return fail(errnoError(errno, "create " + part));
        return ok();
      },
      [&](std::string_view piece) { return writeAll(out.get(), piece, part); });
  auto drop = [&](Error e) -> Status {
    out.reset();
    ::unlink(part.c_str());
    return fail(std::move(e));
  };
  if (!r && !is(r.error(), kErrNoBody)) return out ? drop(r.error()) : Status(fail(r.error()));
  if (status != 200) return fail(errorf("fetch {}: status {}", http::redactURL(url), status));
  if (::fdatasync(out.get()) != 0) return drop(errnoError(errno, "sync " + part));
  if (::close(out.release()) != 0) return drop(errnoError(errno, "close " + part));
  if (::rename(part.c_str(), path.c_str()) != 0) return drop(errnoError(errno, "rename " + part));
  return ok();
}

}  // namespace calvex::runtime
