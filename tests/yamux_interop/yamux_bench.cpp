// Our yamux client against a serving yamuxpeer: the figures scripts/bench/yamux
// compares with the reference client's (yamuxpeer bench). Prints
// "name value" lines in the same units as the reference.
//
//   yamux_bench [-transport tcp|ws] <host> <port> [bytes] [streams] [rounds]
//
// ws runs the session over our WebSocket client to the peer's WebSocket
// endpoint, as the agent does over its hub link.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "packages/net/fd_stream.h"
#include "packages/websocket/conn.h"
#include "packages/yamux/session.h"

using namespace calvex;
using namespace calvex::yamux;

namespace {

// A view of the string's bytes, not a copy, so s must outlive the returned Bytes.
net::Bytes text(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Opens one stream, sends "sink <n>\n" and then n bytes of 0x5a in chunks of at most 256 KiB, then
// reads one reply line that must be n in decimal. For example, n = 600 KiB goes out as 256 + 256 +
// 88 KiB and expects the reply "614400".
Status sinkOne(Session& sess, const Context& ctx, std::size_t n) {
  auto s = sess.open(ctx);
  if (!s) return fail(s.error());
  CALVEX_TRY((*s)->write(ctx, text("sink " + std::to_string(n) + "\n")));
  // Static and only read, so every concurrent sinkOne thread shares one buffer.
  static const std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t left = n; left > 0;) {
    std::size_t k = std::min(left, chunk.size());
    CALVEX_TRY((*s)->write(ctx, net::Bytes(chunk.data(), k)));
    left -= k;
  }
  std::string line;
  std::uint8_t c;
  for (;;) {
    auto r = (*s)->read(ctx, net::MutableBytes(&c, 1));
    if (!r) return fail(r.error());
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  (*s)->close();
  if (line != std::to_string(n)) return fail(errorf("sink counted {}, sent {}", line, n));
  return ok();
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string transport = "tcp";
  // -transport is only recognised as the first argument; shifting argv past it lets the positional
  // parsing below work the same either way.
  if (argc > 2 && std::string(argv[1]) == "-transport") {
    transport = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 3 || (transport != "tcp" && transport != "ws")) {
    std::fprintf(stderr, "usage: yamux_bench [-transport tcp|ws] host port [bytes] [streams] [rounds]\n");
    return 2;
  }
  std::string host = argv[1];
  int port = std::stoi(argv[2]);
  // The default is 64 MiB.
  std::size_t total = argc > 3 ? std::stoull(argv[3]) : 64u << 20;
  int streams = argc > 4 ? std::stoi(argv[4]) : 64;
  int rounds = argc > 5 ? std::stoi(argv[5]) : 2000;
  Context ctx = withTimeout(Context(), std::chrono::minutes(5), realClock()).ctx;

  Result<std::unique_ptr<net::ByteStream>> conn = fail(Error("no transport"));
  if (transport == "ws") {
    conn = websocket::dial(ctx, fmt::format("ws://{}:{}/control/v1/connect", host, port));
  } else if (auto tcp = net::dialTcp(ctx, host, port)) {
    conn = std::unique_ptr<net::ByteStream>(std::move(*tcp));
  } else {
    conn = fail(tcp.error());
  }
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().what());
    return 1;
  }
  auto sr = Session::client(std::move(*conn));
  if (!sr) return 1;
  auto sess = *sr;
  auto check = [](const Status& st) {
    if (!st) {
      std::fprintf(stderr, "yamux_bench: %s\n", st.error().what());
      std::exit(1);
    }
  };

  auto t0 = std::chrono::steady_clock::now();
  check(sinkOne(*sess, ctx, total));
  // MiB/s is bytes divided by seconds divided by 1048576.
  double single = static_cast<double>(total) / secondsSince(t0) / (1 << 20);

  // Integer division drops the remainder, e.g. 100 bytes over 64 streams gives 1 byte each, so the
  // figure below counts per * streams, only what was actually sent.
  std::size_t per = total / static_cast<std::size_t>(streams);
  t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  std::atomic<bool> bad = false;
  for (int i = 0; i < streams; ++i) {
    // All threads share one session and one context; a failure is only recorded, and the process
    // exits after the join.
    ts.emplace_back([&] {
      if (!sinkOne(*sess, ctx, per)) bad = true;
    });
  }
  for (auto& t : ts) t.join();
  if (bad) {
    std::fprintf(stderr, "yamux_bench: a concurrent stream failed\n");
    return 1;
  }
  double concurrent = static_cast<double>(per * static_cast<std::size_t>(streams)) / secondsSince(t0) / (1 << 20);

  auto echo = sess->open(ctx);
  if (!echo) return 1;
  check((*echo)->write(ctx, text("echo\n")));
  std::vector<std::uint8_t> msg(64, 1), buf(64);
  std::chrono::steady_clock::time_point t1;
  // This runs rounds + 1 times. Timing starts at i == 1, so rttUs averages over exactly `rounds`
  // round trips and leaves out the first.
  for (int i = 0; i <= rounds; ++i) {
    if (i == 1) t1 = std::chrono::steady_clock::now();  // one warm-up round
    check((*echo)->write(ctx, msg));
    // A read may return fewer than 64 bytes, so keep reading until the whole echo is back.
    for (std::size_t got = 0; got < buf.size();) {
      auto n = (*echo)->read(ctx, net::MutableBytes(buf.data() + got, buf.size() - got));
      if (!n) check(fail(n.error()));
      got += *n;
    }
  }
  double rttUs = secondsSince(t1) / rounds * 1e6;
  (*echo)->close();

  // Heap held by idle streams: opened, acknowledged, no traffic.
  constexpr int kIdle = 1000;
  // The round trip makes sure earlier streams' frames are settled before the heap baseline is
  // taken.
  check(sess->ping(ctx).has_value() ? ok() : fail(errorf("ping failed")));
  auto before = mallinfo2().uordblks;
  std::vector<std::shared_ptr<Stream>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto s = sess->open(ctx);
    if (!s) return 1;
    idle.push_back(*s);
  }
  (void)sess->ping(ctx);  // the SYNs went out and the ACKs came back
  auto after = mallinfo2().uordblks;
  // kIdle / 100 is 10, so the growth over 1000 streams divided by 10 gives bytes per 100 streams.
  double perHundred = static_cast<double>(after - before) / (kIdle / 100);

  std::printf("single_stream_MiBps %.1f\nconcurrent_MiBps %.1f\nrtt_us %.1f\nidle_bytes_per_100_streams %.0f\n",
              single, concurrent, rttUs, perHundred);
  for (auto& s : idle) s->reset();
  sess->close();
  return 0;
}
