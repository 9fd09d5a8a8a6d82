#include "services/agent/internal/runtime/modelstore/ranged_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "packages/core/duration.h"
#include "packages/core/files.h"
#include "packages/http/range.h"
#include "packages/process/unique_fd.h"
#include "services/agent/internal/runtime/modelstore/part_files.h"

namespace calvex::runtime {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;

// No span is split below this: a new request costs a round trip.
constexpr int64_t kMinSpan = int64_t{4} << 20;
constexpr Duration kRecordEvery = 1s;
// Bytes a connection gathers before it writes them.
constexpr size_t kWriteBuffer = size_t{1} << 20;

// Ends a transfer from its callbacks; the fetch looks at which one.
inline const ErrorKind kErrSpanEnd{"download: range complete"};
inline const ErrorKind kErrFileChanged{"download: the file changed on the server"};
inline const ErrorKind kErrRangesRefused{"download: the server no longer answers ranges"};

// A span being fetched: [start, cursor) is written, [cursor, end) is not.
// Another connection may take the far part of it, moving end down, but never
// below reserved (the bytes being written right now).
struct Span {
  int64_t start = 0;
  int64_t cursor = 0;
  int64_t reserved = 0;
  int64_t end = 0;
  int failures = 0;
  bool taken = false;
};

class RangeFetch {
 public:
  RangeFetch(const http::Client& client, const DownloadJob& d, const RangeRecord& rec, int fd,
             const PartFiles& files)
      : client_(client), d_(d), rec_(rec), fd_(fd), files_(files), limit_(std::max(1, d.connections)) {
    auto gaps = gapsOf(rec.done, rec.size);
    // Up to one span per connection to begin with, the largest halved first.
    while (static_cast<int>(gaps.size()) < limit_) {
      auto big = std::max_element(gaps.begin(), gaps.end(), [](const ByteSpan& a, const ByteSpan& b) {
        return a.end - a.start < b.end - b.start;
      });
      if (big == gaps.end() || big->end - big->start < 2 * kMinSpan) break;
      int64_t mid = big->start + (big->end - big->start) / 2;
      ByteSpan tail{mid, big->end};
      big->end = mid;
      gaps.insert(big + 1, tail);
    }
    for (const auto& g : gaps) spans_.push_back({g.start, g.start, g.start, g.end});
  }

  int spanCount() const { return static_cast<int>(spans_.size()); }

  // One connection's thread: takes spans until none is left or its context ends.
  void work(const Context& ctx, size_t self) {
    while (!ctx.done()) {
      Span* s = take();
      if (!s) break;
      fetchSpan(ctx, *s, self);
      std::lock_guard lk(mu_);
      s->taken = false;
      s->reserved = s->cursor;
    }
  }

  // What is written now: the record's spans and every span's head.
  std::vector<ByteSpan> written() {
    std::lock_guard lk(mu_);
    std::vector<ByteSpan> all = rec_.done;
    for (const auto& s : spans_) all.push_back({s.start, s.cursor});
    return joinSpans(std::move(all));
  }

  // Replaces the record when it gained spans. The bytes it claims went
  // through pwrite before it was taken, so they outlive the process.
  Status saveRecord() {
    auto done = written();
    if (done == saved_) return ok();
    RangeRecord r = rec_;
    r.done = done;
    CALVEX_TRY(writeFileAtomic(files_.ranges, formatRangeRecord(r), 0644));
    saved_ = std::move(done);
    return ok();
  }

  void setCancels(std::vector<CancelHandle> c) { cancels_ = std::move(c); }

  enum class Verdict { kRunning, kChanged, kNoRanges, kFailed };
  Verdict outcome() {
    std::lock_guard lk(mu_);
    return verdict_;
  }
  Error failure() {
    std::lock_guard lk(mu_);
    return failure_.value_or(Error("download: ranges left unfetched"));
  }

 private:
  // A span nobody fetches, else the far half of the largest one being
  // fetched; null when there is neither.
  Span* take() {
    std::lock_guard lk(mu_);
    if (verdict_ != Verdict::kRunning) return nullptr;
    for (auto& s : spans_) {
      if (!s.taken && s.cursor < s.end) {
        s.taken = true;
        return &s;
      }
    }
    if (limit_ == 1) return nullptr;
    Span* big = nullptr;
    for (auto& s : spans_) {
      if (s.taken && (!big || s.end - s.reserved > big->end - big->reserved)) big = &s;
    }
    if (!big || big->end - big->reserved < 2 * kMinSpan) return nullptr;
    int64_t mid = big->reserved + (big->end - big->reserved) / 2;
    spans_.push_back({mid, mid, mid, big->end, 0, true});
    big->end = mid;
    return &spans_.back();
  }

  void conclude(Verdict v, std::optional<Error> why = std::nullopt) {
    std::lock_guard lk(mu_);
    if (verdict_ != Verdict::kRunning) return;
    verdict_ = v;
    failure_ = std::move(why);
    for (auto& c : cancels_) c.cancel();
  }

  Status onHead(const http::Response& r, int64_t from) {
    std::string v = http::resumeValidator(r);
    if (r.status == 200) return fail(v == rec_.validator ? kErrRangesRefused : kErrFileChanged);
    if (r.status != 206) return fail(errorf("download {}: status {}", d_.name, r.status));
    if (!v.empty() && v != rec_.validator) return fail(kErrFileChanged);
    auto cr = http::parseContentRange(r.header("Content-Range"));
    if (!cr || cr->first != from || (cr->total >= 0 && cr->total != rec_.size)) {
      return fail(errorf("download {}: asked for bytes from {}, got range \"{}\"", d_.name, from,
                         r.header("Content-Range")));
    }
    return ok();
  }

  // Gathers a piece after what the span holds already, never past its
  // (moving) end, and writes a full buffer at the span's cursor. Several
  // connections write one file: large writes keep them from queueing on it.
  Status onBody(Span& s, std::string& buf, std::string_view piece, bool& writeFailed) {
    int64_t n = 0;
    {
      std::lock_guard lk(mu_);
      const int64_t at = s.cursor + static_cast<int64_t>(buf.size());
      n = std::min<int64_t>(static_cast<int64_t>(piece.size()), s.end - at);
      if (n > 0) s.reserved = at + n;
    }
    if (n > 0) buf.append(piece.substr(0, static_cast<size_t>(n)));
    bool full = n < static_cast<int64_t>(piece.size()) || buf.size() >= kWriteBuffer;
    if (full) {
      if (auto st = flush(s, buf); !st) {
        writeFailed = true;
        return st;
      }
    }
    std::lock_guard lk(mu_);
    if (s.cursor + static_cast<int64_t>(buf.size()) >= s.end) return fail(kErrSpanEnd);
    return ok();
  }

  // Writes what buf holds at the span's cursor and moves the cursor past it.
  Status flush(Span& s, std::string& buf) {
    if (buf.empty()) return ok();
    int64_t at = 0;
    {
      std::lock_guard lk(mu_);
      at = s.cursor;
    }
    auto st = writeAllAt(fd_, buf, at, files_.part);
    std::lock_guard lk(mu_);
    if (st) s.cursor = at + static_cast<int64_t>(buf.size());
    s.reserved = s.cursor;
    buf.clear();
    return st;
  }

  void fetchSpan(const Context& ctx, Span& s, size_t self) {
    for (;;) {
      int64_t from = 0, to = 0;
      {
        std::lock_guard lk(mu_);
        from = s.cursor;
        to = s.end;
      }
      if (from >= to || ctx.done()) return;
      http::Request req = http::Request::get(d_.url);
      req.headers.push_back({"Range", fmt::format("bytes={}-{}", from, to - 1)});
      req.headers.push_back({"If-Range", rec_.validator});
      bool writeFailed = false;
      std::string buf;
      buf.reserve(kWriteBuffer);
      auto r = client_.Stream(
          ctx, req, [&](const http::Response& h) { return onHead(h, from); },
          [&](std::string_view piece) { return onBody(s, buf, piece, writeFailed); });
      // What arrived is good whatever ended the transfer.
      if (auto st = flush(s, buf); !st) return conclude(Verdict::kFailed, st.error());
      int64_t now = 0;
      {
        std::lock_guard lk(mu_);
        now = s.cursor;
        to = s.end;
      }
      if (r || is(r.error(), kErrSpanEnd)) {
        if (now >= to || now > from) continue;  // done, or ended early having got further
        if (failed(s, self, errorf("download {}: range ended at byte {} of {}", d_.name, now, to))) return;
        continue;
      }
      if (is(r.error(), kErrFileChanged)) return conclude(Verdict::kChanged);
      if (is(r.error(), kErrRangesRefused)) return conclude(Verdict::kNoRanges);
      if (ctx.done()) return;
      if (writeFailed) return conclude(Verdict::kFailed, r.error());
      Error why = r.error();
      if (is(why, http::kErrStalled)) {
        why = why.rewrap(fmt::format("download {}: stalled for {}", d_.name,
                                     formatDuration(client_.options().stallLimit)));
      }
      if (failed(s, self, std::move(why))) return;
    }
  }

  // Counts a failure of s; true when this connection must stop.
  bool failed(Span& s, size_t self, Error why) {
    std::unique_lock lk(mu_);
    if (++s.failures < kRangeFailures) return false;
    if (limit_ == 1) {
      lk.unlock();
      conclude(Verdict::kFailed, std::move(why));
      return true;
    }
    // This range keeps failing over many connections: one goes on alone.
    limit_ = 1;
    for (auto& other : spans_) other.failures = 0;
    for (size_t i = 0; i < cancels_.size(); ++i) {
      if (i != self) cancels_[i].cancel();
    }
    return false;
  }

  const http::Client& client_;
  const DownloadJob& d_;
  const RangeRecord& rec_;
  const int fd_;
  const PartFiles& files_;
  std::vector<ByteSpan> saved_;
  std::vector<CancelHandle> cancels_;

  std::mutex mu_;  // guards what follows
  std::deque<Span> spans_;  // a deque: spans keep their place as it grows
  int limit_;
  Verdict verdict_ = Verdict::kRunning;
  std::optional<Error> failure_;
};

// The server no longer answers ranges: keep the finished head as a plain
// prefix for a single stream. The record shrinks to that head before the
// .part does, and goes only once the validator file is back, so a kill at
// any step leaves a state the next attempt reads rightly.
Status keepHead(const PartFiles& f, const RangeRecord& rec, const std::vector<ByteSpan>& done) {
  int64_t head = !done.empty() && done.front().start == 0 ? done.front().end : 0;
  RangeRecord r = rec;
  r.done.clear();
  if (head > 0) r.done.push_back({0, head});
  CALVEX_TRY(writeFileAtomic(f.ranges, formatRangeRecord(r), 0644));
  if (::truncate(f.part.c_str(), head) != 0) return fail(errnoError(errno, "truncate " + f.part));
  CALVEX_TRY(writeFileAtomic(f.validator, rec.validator + "\n", 0644));
  if (::unlink(f.ranges.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove " + f.ranges));
  return ok();
}

}  // namespace

Result<RangedEnd> fetchRanges(const Context& ctx, const http::Client& client, const DownloadJob& d,
                              const RangeRecord& rec) {
  const PartFiles files(d.path);
  UniqueFd fd(::open(files.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail(errnoError(errno, "open " + files.part));
  // The whole length up front: spans land anywhere in it.
  if (fileSize(files.part) != rec.size && ::ftruncate(fd.get(), rec.size) != 0) {
    return fail(errnoError(errno, "truncate " + files.part));
  }
  (void)::unlink(files.validator.c_str());

  const Clock& clock = client.options().clock ? *client.options().clock : realClock();
  RangeFetch fetch(client, d, rec, fd.get(), files);
  const int workers = std::min(std::max(1, d.connections), fetch.spanCount());

  Cancelable idle = withCancel(ctx);  // ends when the last connection does
  std::vector<CancelHandle> cancels;
  std::vector<Context> contexts;
  for (int i = 0; i < workers; ++i) {
    auto c = withCancel(ctx);
    contexts.push_back(c.ctx);
    cancels.push_back(c.cancel);
  }
  fetch.setCancels(cancels);
  {
    std::mutex mu;
    int running = workers;
    std::vector<std::jthread> threads;
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([&, i] {
        fetch.work(contexts[static_cast<size_t>(i)], static_cast<size_t>(i));
        std::lock_guard lk(mu);
        if (--running == 0) idle.cancel.cancel();
      });
    }
    if (workers == 0) idle.cancel.cancel();  // the record holds every byte already
    int64_t reported = spanBytes(rec.done);
    while (!idle.ctx.done()) {
      clock.sleep(idle.ctx, kRecordEvery);
      if (auto st = fetch.saveRecord(); !st) {
        for (auto& c : cancels) c.cancel();
        return fail(st.error());  // the threads end with their contexts
      }
      int64_t now = spanBytes(fetch.written());
      if (d.progress && now - reported > kProgressStep) {
        reported = now;
        d.progress(now, rec.size);
      }
    }
    for (auto& c : cancels) c.cancel();
  }
  // A whole .part needs no record: it is checked and renamed next (a kill
  // before that fetches the last second's bytes again).
  if (spanBytes(fetch.written()) != rec.size) CALVEX_TRY(fetch.saveRecord());

  auto verdict = fetch.outcome();
  if (verdict == RangeFetch::Verdict::kChanged) return RangedEnd::kChanged;
  if (verdict == RangeFetch::Verdict::kNoRanges) {
    CALVEX_TRY(keepHead(files, rec, fetch.written()));
    return RangedEnd::kNoRanges;
  }
  if (verdict == RangeFetch::Verdict::kFailed) return fail(fetch.failure());
  if (ctx.done()) return fail(ctx.err().wrap(fmt::format("download {}", d.name)));
  if (spanBytes(fetch.written()) != rec.size) return fail(fetch.failure());
  if (!d.sha256.empty()) {
    if (auto st = checkDigest(d.name, files.part, rec.size, d.sha256); !st) {
      fd.reset();
      removePartFiles(files);
      return fail(st.error());
    }
  }
  return RangedEnd::kWhole;
}

}  // namespace calvex::runtime
