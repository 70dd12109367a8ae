// The surface of one data channel as the layers above the stack use it:
// identity, sending, the buffered amount and its low-water mark, the remote's
// message-size limit, and the events. The stack's channels (SctpDataChannel)
// and the tests' FakeDataChannel both present it, so the session layer's
// admission and sealing can be tested without an association.
//
// Every method is thread-safe. Events run one at a time and in order for a
// channel (open before any message, close last), never under a lock of the
// stack, so a handler may call Send or Close. A handler set later replaces the
// earlier one for the events delivered after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rtc/sctp/data_channel.h"

namespace qv::rtc::peer {

class DataChannelSurface {
 public:
  virtual ~DataChannelSurface() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& protocol() const = 0;
  virtual uint16_t id() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<uint16_t> max_retransmits() const = 0;
  virtual std::optional<uint16_t> max_packet_life_time_ms() const = 0;
  virtual bool negotiated() const = 0;
  virtual sctp::DataChannelState state() const = 0;
  // The largest message Send accepts: the remote's a=max-message-size (the
  // W3C maxMessageSize of the SCTP transport); 0 when the remote set none.
  virtual size_t max_message_size() const = 0;

  // One whole binary or text message; errors wrap sctp::ErrChannelNotOpen,
  // ErrMessageTooLarge or ErrSendQueueFull.
  virtual Result<void> Send(std::span<const uint8_t> bytes) = 0;
  virtual Result<void> SendText(std::string_view text) = 0;

  virtual size_t buffered_amount() const = 0;
  virtual size_t buffered_amount_low_threshold() const = 0;
  virtual void SetBufferedAmountLowThreshold(size_t threshold) = 0;

  // When the channel is already open, an open handler is also called once.
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnMessage(std::function<void(sctp::Message)> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  virtual void OnError(std::function<void(Error)> handler) = 0;
  // buffered_amount() fell from above the threshold to at or below it.
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;

  // Closes after what is queued; idempotent.
  virtual void Close() = 0;
};

}  // namespace qv::rtc::peer
