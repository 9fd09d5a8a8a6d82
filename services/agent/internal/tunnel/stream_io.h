// A yamux stream seen as the plain reader and writer the frame functions use.
#pragma once

#include <cstdint>

#include "packages/core/stream.h"
#include "packages/yamux/session.h"

namespace calvex::tunnel {

class StreamIO final : public ByteReader, public ByteWriter {
 public:
  explicit StreamIO(yamux::Stream& s) : s_(s) {}
  Result<size_t> read(const Context& ctx, char* buf, size_t n) override {
    return s_.read(ctx, net::MutableBytes(reinterpret_cast<std::uint8_t*>(buf), n));
  }
  Status write(const Context& ctx, std::string_view data) override {
    return s_.write(ctx, net::Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

 private:
  yamux::Stream& s_;
};

}  // namespace calvex::tunnel
