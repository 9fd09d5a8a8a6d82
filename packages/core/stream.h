// Byte streams: the two small interfaces that framing code reads and writes
// through, so the same code runs over a multiplexed network stream, a socket
// or an in-memory buffer in tests.
//
// An implementation is used by one reader and one writer at a time (a reader
// and a writer may be different threads); both calls block until they can
// make progress or ctx ends, and then return ctx's error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "packages/core/context.h"
#include "packages/core/result.h"

namespace calvex {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads between 1 and n bytes into buf; kErrEOF once the stream has ended.
  virtual Result<size_t> read(const Context& ctx, char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data, or fails.
  virtual Status write(const Context& ctx, std::string_view data) = 0;
};

// Adapts any stream with span-based calls, such as a multiplexed stream:
//   Result<size_t> read(const Context&, std::span<uint8_t>)
//   Status write(const Context&, std::span<const uint8_t>)
// The stream must outlive the adapter.
template <class S>
class SpanStreamAdapter final : public ByteReader, public ByteWriter {
 public:
  explicit SpanStreamAdapter(S& s) : s_(s) {}
  Result<size_t> read(const Context& ctx, char* buf, size_t n) override {
    return s_.read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  }
  Status write(const Context& ctx, std::string_view data) override {
    return s_.write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

 private:
  S& s_;
};

// Reads exactly n bytes: kErrEOF when the stream ends before the first byte,
// kErrUnexpectedEOF when it ends part way, any other error unchanged.
inline Status readFull(const Context& ctx, ByteReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(ctx, buf + got, n - got);
    if (!k) {
      if (got > 0 && k.error().is(kErrEOF)) return fail(kErrUnexpectedEOF);
      return fail(k.error());
    }
    got += *k;
  }
  return ok();
}

// A reader over bytes in memory, handing out at most `chunk` bytes per read
// (so tests can exercise short reads).
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(const Context&, char* buf, size_t n) override {
    if (pos_ >= data_.size()) return fail(kErrEOF);
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A writer that appends to a string and counts the write calls.
class MemoryWriter : public ByteWriter {
 public:
  Status write(const Context&, std::string_view data) override {
    ++writes_;
    bytes_.append(data);
    return ok();
  }
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  int writes() const { return writes_; }

 private:
  std::string bytes_;
  int writes_ = 0;
};

}  // namespace calvex
