#include "packages/websocket/tcp_layer.h"

#include <boost/asio.hpp>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace calvex;
namespace asio = boost::asio;

// A reader's synchronous read never waits: with nothing there it unwinds;
// writes held meanwhile never wait either, and every byte keeps its place
// between what the socket took and what was kept.
TEST(TcpLayer, ReadsNeverWaitAndHeldWritesKeepTheirOrder) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  websocket::TcpLayer layer(io);
  layer.next_layer().connect(acc.local_endpoint());
  asio::ip::tcp::socket peer(io);
  acc.accept(peer);

  std::uint8_t b[64];
  boost::system::error_code ec;
  EXPECT_THROW(layer.read_some(asio::buffer(b), ec), websocket::WouldBlock);
  asio::write(peer, asio::buffer("hi", 2));
  EXPECT_EQ(layer.read_some(asio::buffer(b), ec), 2u);
  EXPECT_FALSE(ec);

  layer.holdWrites(true);
  std::vector<std::uint8_t> sent;
  int extra = 3;  // chunks written after the socket first refused
  for (int i = 0; extra > 0; ++i) {
    std::vector<std::uint8_t> chunk(64 * 1024 + i, static_cast<std::uint8_t>(i));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    asio::write(layer, asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (layer.hasHeld()) --extra;
  }
  layer.holdWrites(false);
  std::thread rest([&] { asio::write(layer.next_layer(), asio::buffer(layer.held())); });
  std::vector<std::uint8_t> got(sent.size());
  asio::read(peer, asio::buffer(got));
  rest.join();
  EXPECT_TRUE(got == sent);

  peer.close();
  EXPECT_EQ(layer.read_some(asio::buffer(b), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}
