// The record of a download fetched in ranges: beside "<file>.part" sits
// "<file>.part.ranges", saying how long the file is, which validator (ETag or
// Last-Modified) its bytes belong to, and which byte spans of the .part are
// already written. The .part is written in place, out of order, so without
// this record its bytes cannot be trusted; with it, a process killed at any
// moment resumes every range where the record left it.
//
//   calvex-ranges 1
//   size 268435456
//   validator "5f1c-10000000"
//   done 0 33554432
//   done 67108864 100663296
//
// Spans are half-open [start, end), in order, apart. The file is replaced
// atomically (written beside, flushed, renamed) whenever it changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/core/result.h"

namespace calvex::runtime {

inline constexpr std::string_view kRangesSuffix = ".ranges";
// A record longer than this is not one we wrote.
inline constexpr size_t kMaxRangeRecordBytes = 4 << 20;

struct ByteSpan {
  int64_t start = 0;
  int64_t end = 0;  // one past the last byte
  bool operator==(const ByteSpan&) const = default;
};

struct RangeRecord {
  int64_t size = 0;
  std::string validator;
  std::vector<ByteSpan> done;  // in order, apart, within [0, size)
  bool operator==(const RangeRecord&) const = default;
};

// The spans in order with overlapping and touching ones joined; empty ones
// dropped.
std::vector<ByteSpan> joinSpans(std::vector<ByteSpan> spans);

// What [0, size) holds besides spans (which must be joined).
std::vector<ByteSpan> gapsOf(const std::vector<ByteSpan>& spans, int64_t size);

// Bytes covered by spans (which must be joined).
int64_t spanBytes(const std::vector<ByteSpan>& spans);

std::string formatRangeRecord(const RangeRecord& r);

// The record read strictly: the header line, then size, validator and done
// lines in that order; decimal figures; a size above 0; a validator of
// printable characters; spans within the size, in order and apart. Errors
// name the line that is wrong.
Result<RangeRecord> parseRangeRecord(std::string_view text);

}  // namespace calvex::runtime
