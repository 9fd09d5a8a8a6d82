#include "packages/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/http/range.h"
#include "packages/http/test_server.h"
#include "packages/core/clock_testing.h"

namespace calvex::http {
namespace {

using namespace std::chrono_literals;
using namespace calvex::http::testing;

TEST(Client, SendsTheRequestAndReturnsAnyStatusAsAnAnswer) {
  TestServer srv([](const auto& req, tcp::socket& s) {
    if (req.target() == "/redirect") {
      writeRaw(s, answer(302, "", "Location: /final\r\n"));
    } else if (req.target() == "/final") {
      writeRaw(s, answer(404, "  not here \n", "X-Thing: yes\r\n"));
    } else {
      writeRaw(s, answer(200, fmt::format("{}|{}|{}", std::string(req.method_string()),
                                           std::string(req[bhttp::field::content_type]), req.body())));
    }
  });
  Client c(Options::withTimeout(5s));
  Context ctx;
  auto r = c.Do(ctx, Request::post(srv.url("/x"), "application/json", R"({"a":1})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"(POST|application/json|{"a":1})");

  auto red = c.Do(ctx, Request::get(srv.url("/redirect")).from(100));
  ASSERT_TRUE(red) << red.error().message();
  EXPECT_EQ(red->status, 404);
  EXPECT_EQ(red->body, "  not here \n");
  EXPECT_EQ(red->header("x-thing"), "yes");
  EXPECT_EQ(std::string(srv.last()[bhttp::field::range]), "bytes=100-");
}

TEST(Client, StreamsTheBodyPieceByPieceAndStopsOnTheCallersError) {
  TestServer srv([&](const auto&, tcp::socket& s) {
    writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    writeRaw(s, "6\r\ndata:1\r\n");
    std::this_thread::sleep_for(20ms);
    writeRaw(s, "6\r\ndata:2\r\n0\r\n\r\n");
  });
  Client c;
  Context ctx;
  std::string seen, type;
  auto r = c.Stream(
      ctx, Request::get(srv.url("/sse")),
      [&](const Response& head) {
        type = head.header("Content-Type");
        EXPECT_EQ(head.status, 200);
        return ok();
      },
      [&](std::string_view piece) {
        seen.append(piece);
        return ok();
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, "data:1data:2");
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_TRUE(r->body.empty());

  static const ErrorKind kStop{"stop here"};
  auto stopped = c.Stream(ctx, Request::get(srv.url("/sse")), {}, [&](std::string_view) { return Status(fail(kStop)); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), kStop));
}

// Bodies larger than the socket buffers: the client waits for room to send
// and for each piece to read, and every byte arrives in order.
TEST(Client, MovesLargeBodiesBothWaysIntact) {
  TestServer srv([](const auto& req, tcp::socket& s) {
    const std::string& body = req.body();
    writeRaw(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", 2 * body.size()));
    for (int copy = 0; copy < 2; ++copy) {
      for (size_t off = 0; off < body.size(); off += 65536) writeRaw(s, std::string_view(body).substr(off, 65536));
    }
  });
  std::string up(900 * 1024, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  Client c;
  std::string down;
  auto r = c.Stream(Context(), Request::post(srv.url("/echo"), "application/octet-stream", up), {},
                    [&](std::string_view piece) {
                      down.append(piece);
                      return ok();
                    });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(down == up + up) << down.size();
}

TEST(Client, LimitsEndTheRequestWithRecognisableErrors) {
  TestServer srv([&](const auto& req, tcp::socket& s) {
    if (req.target() == "/big") {
      writeRaw(s, answer(200, std::string(2000, 'x')));
    }
  });
  // The hanging server is a second instance so the first can answer at once.
  std::atomic<TestServer*> self{nullptr};
  TestServer hanging([&](const auto&, tcp::socket&) { self.load()->hang(); });
  self = &hanging;

  Options smallOpts;
  smallOpts.maxBodyBytes = 1000;
  Client small(smallOpts);
  Context bg;
  auto big = small.Do(bg, Request::get(srv.url("/big")));
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), kErrBodyTooLarge)) << big.error().message();

  Client quick(Options::withTimeout(200ms));
  auto slow = quick.Do(bg, Request::get(hanging.url("/slow")));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is(slow.error(), kErrTimeout)) << slow.error().message();
  EXPECT_NE(slow.error().message().find("GET \"" + hanging.url("/slow") + "\""), std::string::npos);

  auto [ctx, cancel] = withCancel(bg);
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c.cancel();
  });
  Client patient;
  auto canceled = patient.Do(ctx, Request::get(hanging.url("/slow")));
  later.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), kErrCanceled)) << canceled.error().message();

  auto [dctx, dcancel] = withTimeout(bg, 100ms, realClock());
  auto deadline = patient.Do(dctx, Request::get(hanging.url("/slow")));
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(is(deadline.error(), kErrDeadlineExceeded)) << deadline.error().message();
}

TEST(Client, AStallLimitEndsATransferThatReceivesNothingOnTheClock) {
  std::atomic<TestServer*> self{nullptr};
  TestServer srv([&](const auto&, tcp::socket& s) {
    writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    self.load()->hang();
  });
  self = &srv;
  FakeClock clock;
  Options o;
  o.stallLimit = 60s;
  o.clock = &clock;
  o.compressed = false;
  Client c(o);
  Context bg;
  std::atomic<bool> started{false}, finished{false}, endedEarly{false};
  std::thread advance([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    clock.advance(59s);  // not yet
    std::this_thread::sleep_for(600ms);
    endedEarly = finished.load();
    while (!finished) {
      clock.advance(2s);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = c.Stream(bg, Request::get(srv.url("/quiet")), {}, [&](std::string_view) {
    started = true;
    return ok();
  });
  finished = true;
  advance.join();
  EXPECT_FALSE(endedEarly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kErrStalled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "GET \"" + srv.url("/quiet") + "\": stalled for 1m0s");
  EXPECT_EQ(std::string(srv.last()[bhttp::field::accept_encoding]), "");
}

TEST(ContentRange, ParsesTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* in;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"bytes 100-199/*", ContentRange{100, 199, -1}},
      {"bytes */4096", ContentRange{-1, -1, 4096}},
      {"bytes */*", std::nullopt},
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 0-1/9999999999999999999", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseContentRange(c.in), c.want) << c.in;

  Response strong;
  strong.headers = {{"ETag", "\"abc\""}, {"Last-Modified", "Tue, 15 Dec 2026 12:00:00 GMT"}};
  Response weak;
  weak.headers = {{"ETag", "W/\"abc\""}, {"Last-Modified", "Tue, 15 Dec 2026 12:00:00 GMT"}};
  EXPECT_EQ(resumeValidator(strong), "\"abc\"");
  EXPECT_EQ(resumeValidator(weak), "Tue, 15 Dec 2026 12:00:00 GMT");
  EXPECT_EQ(resumeValidator(Response{}), "");
}

TEST(Client, TransportFailuresNameTheRequestWithoutItsPassword) {
  // A port nobody listens on: bind one, note it, close it.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  Client c;
  Context ctx;
  auto r = c.Do(ctx, Request::post(fmt::format("http://user:secret@127.0.0.1:{}/p", port), "text/plain", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("POST \"http://user:xxxxx@127.0.0.1:{}/p\": ", port)))
      << r.error().message();

  auto bad = c.Do(ctx, Request::get("ftp://127.0.0.1/x"));
  EXPECT_FALSE(bad);
}

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/x", "https://h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://u:p@h:1/x?q=a@b", "https://u:xxxxx@h:1/x?q=a@b"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvex::http
