// A data channel for tests of the layers above the stack: it records what was
// sent, and the test scripts its state, buffered amount, send failures and
// events. Events run on the thread of the test call that raises them, outside
// the fake's lock, in the order raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer/data_channel_surface.h"

namespace qv::rtc::peer {

struct FakeDataChannelInit {
  std::string label;
  std::string protocol;
  uint16_t id = 0;
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_life_time_ms;
  bool negotiated = false;
  sctp::DataChannelState state = sctp::DataChannelState::kOpen;
  size_t max_message_size = 262144;
};

class FakeDataChannel final : public DataChannelSurface {
 public:
  explicit FakeDataChannel(FakeDataChannelInit init);

  // What was sent, in order (text messages with binary = false).
  std::vector<sctp::Message> sent() const;
  // How often Close was called.
  int close_calls() const;

  // Scripting. Sends fail with `error` until cleared with nullopt; a message
  // over max_message_size fails with ErrMessageTooLarge, one while not open
  // with ErrChannelNotOpen, as the stack's do.
  void FailSends(std::optional<Error> error);
  void SetState(sctp::DataChannelState state);
  // Moves the buffered amount; crossing the low threshold downwards raises
  // the buffered-amount-low event, as the stack does.
  void SetBufferedAmount(size_t amount);

  // Raising events: open (state becomes open), a message from the remote,
  // an error, close (state becomes closed).
  void RaiseOpen();
  void RaiseMessage(sctp::Message message);
  void RaiseText(std::string_view text);
  void RaiseError(Error error);
  void RaiseClose();

  // DataChannelSurface:
  const std::string& label() const override { return init_.label; }
  const std::string& protocol() const override { return init_.protocol; }
  uint16_t id() const override { return init_.id; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_life_time_ms() const override {
    return init_.max_packet_life_time_ms;
  }
  bool negotiated() const override { return init_.negotiated; }
  sctp::DataChannelState state() const override;
  size_t max_message_size() const override { return init_.max_message_size; }
  Result<void> Send(std::span<const uint8_t> bytes) override;
  Result<void> SendText(std::string_view text) override;
  size_t buffered_amount() const override;
  size_t buffered_amount_low_threshold() const override;
  void SetBufferedAmountLowThreshold(size_t threshold) override;
  void OnOpen(std::function<void()> handler) override;
  void OnMessage(std::function<void(sctp::Message)> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnError(std::function<void(Error)> handler) override;
  void OnBufferedAmountLow(std::function<void()> handler) override;
  // Records the call and moves an unclosed channel to closing; the close
  // event is the test's to raise.
  void Close() override;

 private:
  Result<void> Record(std::span<const uint8_t> bytes, bool binary);

  const FakeDataChannelInit init_;

  mutable std::mutex mu_;
  sctp::DataChannelState state_;                   // guarded by mu_
  std::vector<sctp::Message> sent_;                // guarded by mu_
  std::optional<Error> send_error_;                // guarded by mu_
  size_t buffered_ = 0;                            // guarded by mu_
  size_t low_threshold_ = 0;                       // guarded by mu_
  int close_calls_ = 0;                            // guarded by mu_
  std::function<void()> on_open_;                  // guarded by mu_
  std::function<void(sctp::Message)> on_message_;  // guarded by mu_
  std::function<void()> on_close_;                 // guarded by mu_
  std::function<void(Error)> on_error_;            // guarded by mu_
  std::function<void()> on_buffered_low_;          // guarded by mu_
};

}  // namespace qv::rtc::peer
