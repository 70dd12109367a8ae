#include "rtc/peer/fake_data_channel.h"

#include <utility>

namespace qv::rtc::peer {

FakeDataChannel::FakeDataChannel(FakeDataChannelInit init)
    : init_(std::move(init)), state_(init_.state) {}

std::vector<sctp::Message> FakeDataChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int FakeDataChannel::close_calls() const {
  std::lock_guard lock(mu_);
  return close_calls_;
}

void FakeDataChannel::FailSends(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  send_error_ = std::move(error);
}

void FakeDataChannel::SetState(sctp::DataChannelState state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

void FakeDataChannel::SetBufferedAmount(size_t amount) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (buffered_ > low_threshold_ && amount <= low_threshold_) handler = on_buffered_low_;
    buffered_ = amount;
  }
  if (handler) handler();
}

void FakeDataChannel::RaiseOpen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    state_ = sctp::DataChannelState::kOpen;
    handler = on_open_;
  }
  if (handler) handler();
}

void FakeDataChannel::RaiseMessage(sctp::Message message) {
  std::function<void(sctp::Message)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_message_;
  }
  if (handler) handler(std::move(message));
}

void FakeDataChannel::RaiseText(std::string_view text) {
  RaiseMessage(
      sctp::Message{.bytes = std::vector<uint8_t>(text.begin(), text.end()), .binary = false});
}

void FakeDataChannel::RaiseError(Error error) {
  std::function<void(Error)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_error_;
  }
  if (handler) handler(std::move(error));
}

void FakeDataChannel::RaiseClose() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    state_ = sctp::DataChannelState::kClosed;
    handler = on_close_;
  }
  if (handler) handler();
}

sctp::DataChannelState FakeDataChannel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<void> FakeDataChannel::Record(std::span<const uint8_t> bytes, bool binary) {
  std::lock_guard lock(mu_);
  if (send_error_) return Fail(*send_error_);
  if (state_ != sctp::DataChannelState::kOpen) return Fail(sctp::ErrChannelNotOpen());
  if (init_.max_message_size != 0 && bytes.size() > init_.max_message_size)
    return Fail(sctp::ErrMessageTooLarge());
  sent_.push_back(sctp::Message{.bytes = {bytes.begin(), bytes.end()}, .binary = binary});
  return {};
}

Result<void> FakeDataChannel::Send(std::span<const uint8_t> bytes) { return Record(bytes, true); }

Result<void> FakeDataChannel::SendText(std::string_view text) {
  return Record(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false);
}

size_t FakeDataChannel::buffered_amount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

size_t FakeDataChannel::buffered_amount_low_threshold() const {
  std::lock_guard lock(mu_);
  return low_threshold_;
}

void FakeDataChannel::SetBufferedAmountLowThreshold(size_t threshold) {
  std::lock_guard lock(mu_);
  low_threshold_ = threshold;
}

void FakeDataChannel::OnOpen(std::function<void()> handler) {
  bool open = false;
  {
    std::lock_guard lock(mu_);
    on_open_ = handler;
    open = state_ == sctp::DataChannelState::kOpen;
  }
  // As the stack does for a channel that is already open.
  if (open && handler) handler();
}

void FakeDataChannel::OnMessage(std::function<void(sctp::Message)> handler) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(handler);
}

void FakeDataChannel::OnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(handler);
}

void FakeDataChannel::OnError(std::function<void(Error)> handler) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(handler);
}

void FakeDataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_buffered_low_ = std::move(handler);
}

void FakeDataChannel::Close() {
  std::lock_guard lock(mu_);
  ++close_calls_;
  if (state_ != sctp::DataChannelState::kClosed) state_ = sctp::DataChannelState::kClosing;
}

}  // namespace qv::rtc::peer
