// Reading a streamed HTTP body line by line as its pieces arrive, as
// server-sent events need: each complete line is handed on at once, and only
// an unfinished line is kept between pieces, in a buffer that starts at
// 64 KiB and may grow to the longest line allowed (1 MiB by default).
//
// A LineReader belongs to one stream and one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::runtime {

inline constexpr size_t kLineBufferStart = 64 << 10;
inline constexpr size_t kLongestLine = 1 << 20;

// A line longer than the reader allows; the stream cannot be read on.
inline const ErrorKind kErrLineTooLong{"line too long"};

// What follows "data:" in an event line, both trimmed of white space;
// nullopt for any other line (comments, "event:", blank lines).
std::optional<std::string_view> dataPayload(std::string_view line);

class LineReader {
 public:
  explicit LineReader(size_t longestLine = kLongestLine) : longest_(longestLine) {}

  // Splits piece into lines ended by "\n" (a "\r" before it is dropped) and
  // calls onLine(std::string_view) -> bool for each complete one; onLine
  // returns false to stop reading, and then feed returns false too. A line
  // longer than the limit gives kErrLineTooLong and no line of it is passed on.
  template <class OnLine>
  Result<bool> feed(std::string_view piece, OnLine&& onLine) {
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + piece.size() > longest_) return fail(tooLong());
        if (pending_.capacity() < kLineBufferStart) pending_.reserve(kLineBufferStart);
        pending_.append(piece);
        return true;
      }
      std::string_view head = piece.substr(0, nl);
      piece.remove_prefix(nl + 1);
      bool go;
      if (pending_.empty()) {
        // The usual case: the whole line is in this piece, nothing is copied.
        if (head.size() > longest_) return fail(tooLong());
        go = onLine(dropCR(head));
      } else {
        if (pending_.size() + head.size() > longest_) return fail(tooLong());
        pending_.append(head);
        go = onLine(dropCR(pending_));
        pending_.clear();
      }
      if (!go) return false;
    }
    return true;
  }

  // At the end of the body: an unfinished last line is still a line.
  template <class OnLine>
  bool finish(OnLine&& onLine) {
    if (pending_.empty()) return true;
    bool go = onLine(dropCR(pending_));
    pending_.clear();
    return go;
  }

  // Bytes held for an unfinished line.
  size_t buffered() const { return pending_.size(); }

 private:
  static std::string_view dropCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  Error tooLong() const;

  size_t longest_;
  std::string pending_;
};

}  // namespace calvex::runtime
