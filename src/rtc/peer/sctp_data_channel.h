// The stack's data channel behind the surface the session layer programs
// against: a thin forwarder over one sctp::DataChannel that also knows the
// association's limit on message size (fixed when the association is made).
#pragma once

#include <memory>

#include "rtc/peer/data_channel_surface.h"
#include "rtc/sctp/data_channel.h"

namespace qv::rtc::peer {

class SctpDataChannel final : public DataChannelSurface {
 public:
  SctpDataChannel(std::shared_ptr<sctp::DataChannel> channel, size_t max_message_size);

  // The channel underneath, for the stack's own tests.
  const std::shared_ptr<sctp::DataChannel>& channel() const { return channel_; }

  // DataChannelSurface:
  const std::string& label() const override { return channel_->label(); }
  const std::string& protocol() const override { return channel_->protocol(); }
  uint16_t id() const override { return channel_->id(); }
  bool ordered() const override { return channel_->ordered(); }
  std::optional<uint16_t> max_retransmits() const override { return channel_->max_retransmits(); }
  std::optional<uint16_t> max_packet_life_time_ms() const override {
    return channel_->max_packet_life_time_ms();
  }
  bool negotiated() const override { return channel_->negotiated(); }
  sctp::DataChannelState state() const override { return channel_->state(); }
  size_t max_message_size() const override { return max_message_size_; }
  Result<void> Send(std::span<const uint8_t> bytes) override { return channel_->Send(bytes); }
  Result<void> SendText(std::string_view text) override { return channel_->SendText(text); }
  size_t buffered_amount() const override { return channel_->buffered_amount(); }
  size_t buffered_amount_low_threshold() const override {
    return channel_->buffered_amount_low_threshold();
  }
  void SetBufferedAmountLowThreshold(size_t threshold) override {
    channel_->SetBufferedAmountLowThreshold(threshold);
  }
  void OnOpen(std::function<void()> handler) override { channel_->OnOpen(std::move(handler)); }
  void OnMessage(std::function<void(sctp::Message)> handler) override {
    channel_->OnMessage(std::move(handler));
  }
  void OnClose(std::function<void()> handler) override { channel_->OnClose(std::move(handler)); }
  void OnError(std::function<void(Error)> handler) override {
    channel_->OnError(std::move(handler));
  }
  void OnBufferedAmountLow(std::function<void()> handler) override {
    channel_->OnBufferedAmountLow(std::move(handler));
  }
  void Close() override { channel_->Close(); }

 private:
  const std::shared_ptr<sctp::DataChannel> channel_;
  const size_t max_message_size_;
};

}  // namespace qv::rtc::peer
