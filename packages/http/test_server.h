// A loopback HTTP server for tests: each connection's one request goes to
// a handler that writes whatever bytes it likes (answers, streams, nothing).
// Header-only; tests link Boost::headers.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace calvex::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A loopback HTTP server whose answers the test scripts. Raw answers are
// written byte for byte so a test can stream or hang.
class TestServer {
 public:
  using Handler = std::function<void(const bhttp::request<bhttp::string_body>&, tcp::socket&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    // A blocked accept() does not notice close(); a last connection wakes it.
    stopping_ = true;
    {
      boost::system::error_code ec;
      tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  // Blocks a handler until the server goes away.
  void hang() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return release_; });
  }
  bhttp::request<bhttp::string_body> last() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      conns_.emplace_back([this, s = std::move(s)]() mutable {
        beast::flat_buffer buf;
        bhttp::request<bhttp::string_body> req;
        boost::system::error_code rec;
        bhttp::read(s, buf, req, rec);
        if (rec) return;
        {
          std::lock_guard lk(mu_);
          last_ = req;
        }
        handler_(req, s);
      });
    }
  }
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
  std::atomic<bool> stopping_{false};
  bhttp::request<bhttp::string_body> last_;
};

inline void writeRaw(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
}

inline std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

}  // namespace calvex::http::testing
