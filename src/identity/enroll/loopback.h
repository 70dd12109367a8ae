// The browser's way back to the host: a short-lived HTTP listener on
// 127.0.0.1 at an ephemeral port that serves only GET "/enrolled".
//
// CallbackHandler decides every answer and holds no socket, so tests drive it
// directly; LoopbackServer is the thin socket shell around it: one thread, a
// poll loop over the listener and up to kMaxConnections connections, each
// with a deadline for its request head and one for its answer, and a cap on
// the head's size, so no client can hold the server or make it grow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "identity/enroll/types.h"

namespace qv::enroll {

inline constexpr std::string_view kCallbackPath = "/enrolled";
inline constexpr std::string_view kPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; "
    "base-uri 'none'";

// What the loopback callback hands to the waiting flow. The code is a
// one-time secret: whoever holds it cleanses it after use.
struct Callback {
  std::string code;
  bool cancelled = false;
  std::optional<FirmPin> pin;
};

// One slot behind a run-once guard: the first offer is kept, every later one
// is dropped, and offering never blocks. Thread-safe.
class CallbackSlot {
 public:
  // True for the offer that filled the slot.
  bool Offer(Callback callback);
  // Waits on `clock` until a callback arrived (answered), `wait` passed or
  // `st` was stopped (nullopt for both).
  std::optional<Callback> Wait(Clock& clock, std::stop_token st, std::chrono::nanoseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool offered_ = false;           // guarded by mu_
  std::optional<Callback> value_;  // guarded by mu_; taken by Wait
};

// One HTTP request as the server read it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string host;    // the Host header; empty when there was none
};

// One answer: status, headers in order, body. The server adds Content-Length
// and "Connection: close".
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answers of the callback listener, tested in this order: anything but
// GET "/enrolled" with Host exactly "127.0.0.1:<port>" gets 404; a first "s"
// other than the state (compared in constant time) gets 400 and the refused
// page; "error=cancelled" gets 200 and the cancelled page and hands over a
// cancelled callback; a first "code" of 43 base64url characters with an
// acceptable pin gets 200 and the done page and hands over code and pin;
// anything else gets 400 and the refused page. Only the first hand-over
// reaches the slot. No part of the request is ever echoed into an answer.
// Thread-safe.
class CallbackHandler {
 public:
  using PageFn = std::function<std::string(PageResult)>;

  // `page` may be empty (answers then have empty bodies).
  CallbackHandler(int port, std::string state, PageFn page, std::shared_ptr<CallbackSlot> slot);
  ~CallbackHandler();

  HttpReply Handle(const HttpRequest& request) const;

 private:
  HttpReply Page(int status, PageResult result) const;

  const std::string host_;
  std::string state_;  // cleansed on destruction
  const PageFn page_;
  const std::shared_ptr<CallbackSlot> slot_;
};

// Splits a query the way a browser's form encoding reads: pairs separated by
// "&", "+" as a blank, percent escapes decoded; a pair with a ";" or a bad
// escape is skipped. The first value of `key`, or "" when there is none.
std::string FirstQueryValue(std::string_view query, std::string_view key);

// Where a request head read so far ends (just past its empty line), or npos
// while it is incomplete.
std::size_t HeadEnd(std::string_view in);

// The request line and headers of a whole head; nullopt when it is
// malformed. Only the Host header is kept.
std::optional<HttpRequest> ParseHead(std::string_view head);

// A listening TCP socket on 127.0.0.1 and an ephemeral port.
class LoopbackListener {
 public:
  // "enroll: loopback listener: %w" on failure.
  static Result<LoopbackListener> Listen();

  int port() const { return port_; }
  UniqueFd TakeFd() { return std::move(fd_); }

 private:
  LoopbackListener(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  int port_ = 0;
};

// Serves a listener on a thread of its own until Shutdown.
class LoopbackServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  struct Limits {
    std::chrono::milliseconds read_timeout{5000};   // accept to the end of the request head
    std::chrono::milliseconds write_timeout{5000};  // end of the head to the end of the answer
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_connections = 32;
  };

  // Starts serving at once. Fails only when the thread's wake-up pipe cannot
  // be made.
  static Result<std::unique_ptr<LoopbackServer>> Start(LoopbackListener listener, Handler handler,
                                                       Limits limits);
  static Result<std::unique_ptr<LoopbackServer>> Start(LoopbackListener listener, Handler handler) {
    return Start(std::move(listener), std::move(handler), Limits{});
  }

  // Stops accepting and closes connections that have not sent a whole
  // request; answers still being written get up to `grace`. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
  ~LoopbackServer();

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

 private:
  struct Loop;
  explicit LoopbackServer(std::unique_ptr<Loop> loop);

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace qv::enroll
