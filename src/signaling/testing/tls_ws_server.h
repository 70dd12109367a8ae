// A small WebSocket-over-TLS server on 127.0.0.1 for the dialer's tests. One
// thread accepts; each accepted connection gets its own thread that finishes
// TLS and the upgrade and then runs the test's handler with blocking calls.
// In the silent mode the server accepts TCP connections and never says a
// word (a service that hangs in the TLS handshake). Destroying the server
// shuts every connection down, which ends blocked handler calls, and joins
// the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "signaling/testing/test_pki.h"
#include "signaling/transport.h"

namespace qv::signaling::test {

class TlsWsServer {
 public:
  // One upgraded connection, as its handler sees it (on the handler's thread).
  class Session {
   public:
    virtual ~Session() = default;
    virtual Result<Frame> Read() = 0;
    virtual Result<void> Write(const Frame& frame) = 0;
    virtual Result<void> Ping() = 0;
    // Blocks until the server is being destroyed.
    virtual void AwaitShutdown() = 0;
  };
  using Handler = std::function<void(Session&)>;

  struct Options {
    TestCert cert;
    Handler handler;
    // The receive buffer of accepted sockets (0: the system's): a small one
    // lets a client's writes fill the path quickly when the handler does not
    // read.
    int receive_buffer_bytes = 0;
  };

  static Result<std::unique_ptr<TlsWsServer>> Start(Options options);
  // Accepts TCP connections and holds them, silent.
  static Result<std::unique_ptr<TlsWsServer>> StartSilent();

  ~TlsWsServer();
  TlsWsServer(const TlsWsServer&) = delete;
  TlsWsServer& operator=(const TlsWsServer&) = delete;

  std::uint16_t port() const;
  std::string Url(std::string_view host = "127.0.0.1", std::string_view path = "/ws") const;
  // TCP connections accepted so far.
  int accepted() const;

 private:
  struct State;
  explicit TlsWsServer(std::unique_ptr<State> state);
  static Result<std::unique_ptr<TlsWsServer>> Listen(Options options, bool silent);

  std::unique_ptr<State> state_;
};

}  // namespace qv::signaling::test
