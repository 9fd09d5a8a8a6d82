// WebSocket client connection presented as a net::ByteStream.
//
// Each writev() goes out as one binary message; the payloads of received
// binary messages are read back to back as one continuous byte stream (text
// messages are ignored). There is no message size limit: incoming messages
// are streamed in pieces, never held whole, and reading pauses while more
// than a bounded amount waits for the caller.
//
// The socket (and its TLS state) belongs to one Asio thread owned by the
// connection; readSome/writev/close are called from other threads. One
// reader and one writer at a time. readSome blocks until data arrives,
// bounded by its Context. When the Asio thread is neither reading nor
// sending, the reader reads the socket itself, under the same I/O lock the
// Asio thread's steps take: it waits for the socket rather than for a
// hand-off, decodes the message (and TLS) on its own thread, answers a ping
// or close found on the way as the Asio thread would, and receives into its
// own buffer. While the Asio thread sends a burst, it reads for the reader.
// The Asio thread runs only while it has work. writev sends a small message itself when the
// connection is idle (nothing sent for a moment, or an answer heard since
// the last send) and the socket has room: the lone message of a quiet
// connection goes out without waking the Asio thread. A burst of writes
// keeps the queue, so the Asio thread sends while the writer goes on: such a
// write copies the message into the queue and returns without waiting for
// the socket. It blocks, bounded by its Context, only while 1 MiB already
// waits, and a failed queued send shows as the error of the next call. A
// direct send the peer holds up past its Context ends the connection (half
// a message cannot be taken back). close() drops whatever is still queued.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/core/clock.h"
#include "packages/net/byte_stream.h"

namespace calvex::websocket {

struct DialOptions {
  // Extra request headers, e.g. {"Authorization", "Bearer ..."}.
  std::vector<std::pair<std::string, std::string>> headers;
  // wss: a PEM file of extra trusted certificates, on top of the system's.
  std::string caFile;
  // Longest the whole dial may take: TCP connect, TLS handshake and HTTP
  // upgrade. A server that accepts the connection but never answers fails
  // the dial with kErrTimeout instead of holding the caller. Zero: no limit
  // but the caller's context.
  Duration timeout = std::chrono::seconds(30);
  // The clock the time limit is measured on, and the connection's writes
  // (an idle connection's next small message skips the queue); nullptr: the
  // real one.
  const Clock* clock = nullptr;
};

// Connects to a ws:// or wss:// URL (certificate and host name verified for
// wss) and completes the upgrade, all bounded by ctx. A refused upgrade
// fails with the HTTP status in the error text.
Result<std::unique_ptr<net::ByteStream>> dial(const Context& ctx, const std::string& url,
                                              const DialOptions& opts = {});

}  // namespace calvex::websocket
