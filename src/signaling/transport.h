// The WebSocket connection as the signaling client sees it: a dialer that makes
// connections, and a connection that reads and writes whole frames with
// deadlines. The product's implementation is Boost.Beast over TLS
// (websocket_dialer.h); tests drive the client through fake_transport.h.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace qv::signaling {

enum class FrameKind { kText, kBinary };

struct Frame {
  FrameKind kind = FrameKind::kText;
  std::string data;
};

// One open connection. Read is called by one thread at a time; Write by one
// thread at a time (the client serialises writes); Close from any thread, any
// number of times, and it wakes a blocked Read and Write.
class Connection {
 public:
  virtual ~Connection() = default;

  // Blocks until a whole data frame arrives. Every frame, ping and pong that
  // arrives renews the idle deadline: when nothing at all arrives for
  // `idle_timeout`, Read fails (the connection is then unusable). Pings are
  // answered with pongs by the connection itself. Fails also when a frame is
  // over the read limit, the peer closes or resets, or Close was called.
  virtual Result<Frame> Read(std::chrono::nanoseconds idle_timeout) = 0;

  // Writes one frame, waiting at most `timeout` (0 or less: no deadline). A
  // write that misses its deadline fails and leaves the connection closed: a
  // stream cut off mid-frame cannot carry another one.
  virtual Result<void> Write(const Frame& frame, std::chrono::nanoseconds timeout) = 0;

  // Ends the connection (a close frame when it can, then the socket).
  virtual void Close() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;

  // Opens a connection to the dialer's endpoint: TCP, TLS, the WebSocket
  // upgrade, all within the dialer's handshake timeout. A stop request on
  // `stop` ends a pending dial at once with an error; a connection that
  // completes after the request is closed, never returned.
  virtual Result<std::unique_ptr<Connection>> Dial(std::stop_token stop) = 0;
};

// The read limit of a signaling connection: a larger frame ends it.
inline constexpr std::size_t kReadLimitBytes = 25'165'824;

}  // namespace qv::signaling
