// One WebRTC data channel (RFC 8831) on an SCTP association.
//
// Channels are made by their Association: by CreateDataChannel, or for a
// channel the remote side opened, handed to the OnDataChannel callback.
// Every method is thread-safe. The callbacks run on the channel's own serial
// executor (thread "qv-datachannel"), one at a time and in order: open before
// any message, close last; never under a lock of this layer, so a callback may
// call Send or Close. A slow handler delays only its own channel: other
// channels and SCTP reception go on, until this channel's undelivered
// messages pass a few MiB, when reception waits for it (memory stays
// bounded). After the association's Close returns none runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/serial_executor.h"

namespace qv::rtc::sctp {

class AssociationCore;

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// "connecting", "open", "closing", "closed": the W3C readyState names.
std::string_view DataChannelStateName(DataChannelState state);

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two; neither means reliable.
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time_ms;
  std::string protocol;
  // True: both sides create the channel with the same id, no DCEP exchange.
  bool negotiated = false;
  // Required when negotiated; otherwise the association picks one.
  std::optional<uint16_t> id;
};

struct Message {
  std::vector<uint8_t> bytes;
  bool binary = true;
};

// Send and SendText refuse a message with an error wrapping one of these.
const Error& ErrChannelNotOpen();
const Error& ErrMessageTooLarge();
const Error& ErrSendQueueFull();

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  struct Params {
    std::string label;
    std::string protocol;
    uint16_t id = 0;
    bool ordered = true;
    std::optional<uint16_t> max_retransmits;
    std::optional<uint16_t> max_packet_life_time_ms;
    bool negotiated = false;
    size_t max_message_size = 0;  // set by the association
  };

  // Made by the association only.
  DataChannel(Params params, std::weak_ptr<AssociationCore> association);
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return params_.label; }
  const std::string& protocol() const { return params_.protocol; }
  uint16_t id() const { return params_.id; }
  bool ordered() const { return params_.ordered; }
  std::optional<uint16_t> max_retransmits() const { return params_.max_retransmits; }
  std::optional<uint16_t> max_packet_life_time_ms() const {
    return params_.max_packet_life_time_ms;
  }
  bool negotiated() const { return params_.negotiated; }
  DataChannelState state() const { return state_.load(); }

  // The largest message Send accepts: the remote's a=max-message-size (what
  // the W3C calls the SCTP transport's maxMessageSize); a remote without a
  // limit gets 16 MiB, what usrsctp's buffer holds. Senders chunk to it: a
  // remote announcing 64 KiB refuses our 256 KiB messages.
  size_t max_message_size() const { return params_.max_message_size; }

  // One binary (PPID 53, or 57 when empty) or text (51, or 56) message,
  // whole. A message over the remote's maximum message size is refused.
  // When usrsctp's send buffer is full the message waits in the
  // association's queue and counts in buffered_amount().
  Result<void> Send(std::span<const uint8_t> bytes);
  Result<void> SendText(std::string_view text);

  // Bytes accepted by Send that wait in the association's queue.
  size_t buffered_amount() const { return buffered_.load(); }
  size_t buffered_amount_low_threshold() const { return low_threshold_.load(); }
  void SetBufferedAmountLowThreshold(size_t threshold) { low_threshold_.store(threshold); }

  // When the channel is already open, `handler` is also called once, soon,
  // on the channel's executor.
  void OnOpen(std::function<void()> handler);
  void OnMessage(std::function<void(Message)> handler);
  void OnClose(std::function<void()> handler);
  void OnError(std::function<void(Error)> handler);
  // Called when buffered_amount() falls from above the threshold to at or
  // below it.
  void OnBufferedAmountLow(std::function<void()> handler);

  // Resets the channel's outgoing stream (RFC 8831 §6.7) after the messages
  // already queued; the channel is closed once the remote resets its side.
  // Idempotent.
  void Close();

 private:
  friend class AssociationCore;

  // For the association; Deliver* run on executor_.
  void SetState(DataChannelState state) { state_.store(state); }
  void DeliverOpen();
  void ReplayOpen(uint64_t generation);
  void DeliverMessage(Message message);
  void DeliverError(const Error& err);
  void DeliverBufferedAmountLow();
  void DeliverClose();
  // Drops the handlers (they often hold the channel) without calling any.
  void ClearHandlers();

  const Params params_;
  const std::weak_ptr<AssociationCore> association_;
  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  std::atomic<size_t> buffered_{0};  // changed by the association under its send lock
  std::atomic<size_t> low_threshold_{0};
  // Bytes of received messages posted to executor_ and not yet handed out.
  std::atomic<size_t> undelivered_{0};
  SerialExecutor executor_{"qv-datachannel"};

  std::mutex mu_;
  std::function<void()> on_open_;            // guarded by mu_
  std::function<void(Message)> on_message_;  // guarded by mu_
  std::function<void()> on_close_;           // guarded by mu_
  std::function<void(Error)> on_error_;      // guarded by mu_
  std::function<void()> on_buffered_low_;    // guarded by mu_
  // Each OnOpen handler gets a generation; the open event records the one it
  // called so that a handler set around the moment of opening runs once.
  uint64_t open_generation_ = 0;         // guarded by mu_
  uint64_t open_called_generation_ = 0;  // guarded by mu_
  bool open_delivered_ = false;          // guarded by mu_
  bool close_delivered_ = false;         // guarded by mu_
};

}  // namespace qv::rtc::sctp
