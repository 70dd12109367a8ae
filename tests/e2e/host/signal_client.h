// The test host's side of the dev service's signaling relay: one WebSocket
// carrying JSON text messages, read on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::e2e {

class SignalClient {
 public:
  using MessageHandler = std::function<void(std::string message)>;
  using CloseHandler = std::function<void(Error reason)>;

  // Connects to ws://host:port/path (loopback only: the dev service).
  static Result<std::unique_ptr<SignalClient>> Connect(std::string_view url,
                                                       MessageHandler on_message,
                                                       CloseHandler on_close);
  ~SignalClient();

  // Sends one text message; false once the connection is gone.
  bool Send(std::string_view text);
  void Close();

  struct State;

 private:
  explicit SignalClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv::e2e
