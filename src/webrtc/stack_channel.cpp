#include "webrtc/stack_channel.h"

namespace qv::webrtc {

ReadyState StackChannel::ReadyState() const {
  switch (ch_->state()) {
    case rtc::sctp::DataChannelState::kConnecting:
      return ReadyState::kConnecting;
    case rtc::sctp::DataChannelState::kOpen:
      return ReadyState::kOpen;
    case rtc::sctp::DataChannelState::kClosing:
      return ReadyState::kClosing;
    case rtc::sctp::DataChannelState::kClosed:
      return ReadyState::kClosed;
  }
  return ReadyState::kClosed;
}

void StackChannel::OnMessage(MessageHandler fn) {
  if (!fn) {
    ch_->OnMessage(nullptr);
    return;
  }
  ch_->OnMessage([fn = std::move(fn)](rtc::sctp::Message m) {
    fn(!m.binary, std::string_view(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()));
  });
}

}  // namespace qv::webrtc
