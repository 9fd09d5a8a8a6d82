// Positioned byte sources for the GGUF metadata reader.
//
// The reader only ever asks "give me up to n bytes at offset o" and "how large
// is the whole thing", so it runs the same over a model file (pread, one call
// per buffer fill) and over bytes in memory (tests, the fuzzer). A source is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/core/result.h"

namespace calvex::runtime {

class GGUFSource {
 public:
  virtual ~GGUFSource() = default;
  // Copies up to n bytes starting at offset into out. Returns fewer than n
  // only at the end of the data; 0 means offset is at or past the end.
  virtual Result<size_t> readAt(uint64_t offset, char* out, size_t n) = 0;
  // Size of the data when the source was opened.
  virtual uint64_t size() const = 0;
};

// A file opened read-only. Closes the descriptor when destroyed.
class GGUFFileSource final : public GGUFSource {
 public:
  static Result<GGUFFileSource> open(const std::string& path);
  GGUFFileSource(GGUFFileSource&& o) noexcept;
  GGUFFileSource& operator=(GGUFFileSource&&) = delete;
  GGUFFileSource(const GGUFFileSource&) = delete;
  ~GGUFFileSource() override;

  Result<size_t> readAt(uint64_t offset, char* out, size_t n) override;
  uint64_t size() const override { return size_; }
  // pread calls made so far (the benchmark reports it).
  uint64_t readCalls() const { return readCalls_; }

 private:
  GGUFFileSource(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  uint64_t readCalls_ = 0;
};

// Bytes owned by the caller, who keeps them alive while the source is used.
class GGUFMemorySource final : public GGUFSource {
 public:
  explicit GGUFMemorySource(std::string_view data) : data_(data) {}
  Result<size_t> readAt(uint64_t offset, char* out, size_t n) override;
  uint64_t size() const override { return data_.size(); }

 private:
  std::string_view data_;
};

}  // namespace calvex::runtime
