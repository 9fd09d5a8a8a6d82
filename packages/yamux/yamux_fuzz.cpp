// Feeds arbitrary bytes to a session as if a peer sent them: the frame
// decoder and the stream state machine must end in an error or EOF, never a
// crash, hang or unbounded allocation.
#include <cstring>
#include <thread>
#include <vector>

#include "packages/yamux/session.h"

namespace {

using namespace calvex;

// Serves the input in small uneven pieces, then EOF; swallows writes.
class MemStream final : public net::ByteStream {
 public:
  MemStream(const std::uint8_t* d, std::size_t n) : data_(d, d + n) {}
  Result<std::size_t> readSome(const Context&, net::MutableBytes buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return fail(Error(kErrClosed));
    if (pos_ >= data_.size()) return fail(Error(kErrEOF));
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{1} + (pos_ * 7) % 61});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status writev(const Context&, std::span<const net::Bytes>) override {
    std::lock_guard lk(mu_);
    if (closed_) return fail(Error(kErrClosed));
    return ok();
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  for (std::size_t i = 1; i + yamux::kHeaderSize <= size; i += yamux::kHeaderSize) {
    (void)yamux::decodeHeader(std::span<const std::uint8_t, yamux::kHeaderSize>(data + i, yamux::kHeaderSize));
  }
  yamux::Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptBacklog = 4;
  auto conn = std::make_unique<MemStream>(data + 1, size - 1);
  auto s = (data[0] & 1) ? yamux::Session::client(std::move(conn), cfg)
                         : yamux::Session::server(std::move(conn), cfg);
  if (!s) return 0;
  auto sess = *s;
  Context ctx;
  std::thread acceptor([&] {
    std::vector<std::shared_ptr<yamux::Stream>> kept;
    for (;;) {
      auto st = sess->accept(ctx);
      if (!st) break;
      std::uint8_t buf[512];
      (void)(*st)->read(ctx, buf);
      if (data[0] & 2) (void)(*st)->write(ctx, net::Bytes(buf, 16));
      if (data[0] & 4) (*st)->reset();
      kept.push_back(*st);
    }
  });
  if (data[0] & 8) (void)sess->open(ctx);
  (void)sess->wait(ctx);
  acceptor.join();
  sess->close();
  return 0;
}
