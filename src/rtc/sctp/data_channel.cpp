#include "rtc/sctp/data_channel.h"

#include <utility>

#include "rtc/sctp/association_core.h"
#include "rtc/sctp/dcep.h"

namespace qv::rtc::sctp {

std::string_view DataChannelStateName(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "unknown";
}

const Error& ErrChannelNotOpen() {
  static const Error err = Error::New("sctp: data channel is not open");
  return err;
}

const Error& ErrMessageTooLarge() {
  static const Error err = Error::New("sctp: message larger than the remote maximum message size");
  return err;
}

const Error& ErrSendQueueFull() {
  static const Error err = Error::New("sctp: send queue full");
  return err;
}

DataChannel::DataChannel(Params params, std::weak_ptr<AssociationCore> association)
    : params_(std::move(params)), association_(std::move(association)) {}

Result<void> DataChannel::Send(std::span<const uint8_t> bytes) {
  auto association = association_.lock();
  if (!association) return Fail(ErrChannelNotOpen());
  return association->SendOnChannel(*this, bytes.empty() ? kPpidBinaryEmpty : kPpidBinary, bytes);
}

Result<void> DataChannel::SendText(std::string_view text) {
  auto association = association_.lock();
  if (!association) return Fail(ErrChannelNotOpen());
  return association->SendOnChannel(*this, text.empty() ? kPpidStringEmpty : kPpidString,
                                    {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void DataChannel::OnOpen(std::function<void()> handler) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    on_open_ = std::move(handler);
    generation = ++open_generation_;
  }
  // Runs after an open event already queued, which then has called this
  // very handler; ReplayOpen sees that and stays quiet.
  if (auto association = association_.lock()) {
    association->PostToChannel(shared_from_this(), [self = shared_from_this(), generation] {
      self->ReplayOpen(generation);
    });
  }
}

void DataChannel::OnMessage(std::function<void(Message)> handler) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(handler);
}

void DataChannel::OnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(handler);
}

void DataChannel::OnError(std::function<void(Error)> handler) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(handler);
}

void DataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_buffered_low_ = std::move(handler);
}

void DataChannel::Close() {
  if (auto association = association_.lock()) association->CloseChannel(params_.id, this);
}

void DataChannel::DeliverOpen() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (open_delivered_ || close_delivered_) return;
    open_delivered_ = true;
    open_called_generation_ = open_generation_;
    handler = on_open_;
  }
  if (handler) handler();
}

void DataChannel::ReplayOpen(uint64_t generation) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (!open_delivered_ || close_delivered_) return;
    if (generation != open_generation_ || open_called_generation_ >= generation) return;
    open_called_generation_ = generation;
    handler = on_open_;
  }
  if (handler) handler();
}

void DataChannel::DeliverMessage(Message message) {
  std::function<void(Message)> handler;
  {
    std::lock_guard lock(mu_);
    if (!open_delivered_ || close_delivered_) return;
    handler = on_message_;
  }
  if (handler) handler(std::move(message));
}

void DataChannel::DeliverError(const Error& err) {
  std::function<void(Error)> handler;
  {
    std::lock_guard lock(mu_);
    if (close_delivered_) return;
    handler = on_error_;
  }
  if (handler) handler(err);
}

void DataChannel::DeliverBufferedAmountLow() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (close_delivered_) return;
    handler = on_buffered_low_;
  }
  if (handler) handler();
}

void DataChannel::DeliverClose() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (close_delivered_) return;
    close_delivered_ = true;
    handler = std::move(on_close_);
  }
  if (handler) handler();
  ClearHandlers();
}

void DataChannel::ClearHandlers() {
  std::function<void()> open, close, low;
  std::function<void(Message)> message;
  std::function<void(Error)> error;
  {
    std::lock_guard lock(mu_);
    open = std::move(on_open_);
    close = std::move(on_close_);
    low = std::move(on_buffered_low_);
    message = std::move(on_message_);
    error = std::move(on_error_);
    on_open_ = nullptr;
    on_close_ = nullptr;
    on_buffered_low_ = nullptr;
    on_message_ = nullptr;
    on_error_ = nullptr;
  }
  // The handlers are destroyed here, outside the lock: their captures may
  // hold this channel.
}

}  // namespace qv::rtc::sctp
