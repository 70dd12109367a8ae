// The stack's data channel seen through the session's channel contract.
#pragma once

#include <memory>

#include "channels/data_channel.h"
#include "rtc/peer/data_channel_surface.h"

namespace qv::webrtc {

class StackChannel final : public DataChannel {
 public:
  explicit StackChannel(std::shared_ptr<rtc::peer::DataChannelSurface> ch) : ch_(std::move(ch)) {}

  // DataChannel:
  std::uint64_t BufferedAmount() const override { return ch_->buffered_amount(); }
  Result<void> Close() override {
    ch_->Close();
    return {};
  }
  std::string Label() const override { return ch_->label(); }
  webrtc::ReadyState ReadyState() const override;
  Result<void> Send(std::string_view bytes) override {
    return ch_->Send({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  Result<void> SendText(std::string_view text) override { return ch_->SendText(text); }
  void OnClose(std::function<void()> fn) override { ch_->OnClose(std::move(fn)); }
  void OnMessage(MessageHandler fn) override;
  void OnOpen(std::function<void()> fn) override { ch_->OnOpen(std::move(fn)); }

  // The remote side's limit for one message (0: none stated).
  std::size_t MaxMessageSize() const { return ch_->max_message_size(); }

 private:
  const std::shared_ptr<rtc::peer::DataChannelSurface> ch_;
};

}  // namespace qv::webrtc
