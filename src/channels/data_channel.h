// The two channel contracts the peer session programs against: a channel the
// host writes control messages to, and an accepted data channel with its
// events. Met by the stack's data channel (through an adapter), the sealed
// channel of the post-quantum gate and fakes in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::webrtc {

enum class ReadyState { kConnecting, kOpen, kClosing, kClosed };
std::string_view ReadyStateText(ReadyState state);  // "connecting", "open", ...

// Where the host writes control messages. Thread-safe.
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  virtual std::uint64_t BufferedAmount() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Label() const = 0;
  virtual webrtc::ReadyState ReadyState() const = 0;
  // A binary message.
  virtual Result<void> Send(std::string_view bytes) = 0;
  // A text message.
  virtual Result<void> SendText(std::string_view text) = 0;
};

// One message: whether it came as text, and its bytes (valid only during
// the call).
using MessageHandler = std::function<void(bool text, std::string_view bytes)>;

// An accepted channel with its events. Handlers run on the channel's own
// callback task, in order per channel, never under the channel's locks. An
// open handler installed on a channel that is already open is still called.
class DataChannel : public ControlChannel {
 public:
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual void OnMessage(MessageHandler fn) = 0;
  virtual void OnOpen(std::function<void()> fn) = 0;
};

}  // namespace qv::webrtc
