// A data channel for tests: records what the host sends, lets the test
// deliver messages and open and close events on the calling thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/data_channel.h"

namespace qv::webrtc::testing {

class FakeDataChannel final : public DataChannel {
 public:
  struct Sent {
    bool text;
    std::string bytes;
  };
  explicit FakeDataChannel(std::string label, webrtc::ReadyState state = webrtc::ReadyState::kOpen)
      : label_(std::move(label)), state_(state) {}

  // DataChannel:
  std::uint64_t BufferedAmount() const override { return 0; }
  Result<void> Close() override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (state_ == webrtc::ReadyState::kClosed) return {};
      state_ = webrtc::ReadyState::kClosed;
      ++closes_;
      fn = on_close_;
    }
    if (fn) fn();
    return {};
  }
  std::string Label() const override { return label_; }
  webrtc::ReadyState ReadyState() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  Result<void> Send(std::string_view bytes) override { return Record(false, bytes); }
  Result<void> SendText(std::string_view text) override { return Record(true, text); }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    on_close_ = std::move(fn);
  }
  void OnMessage(MessageHandler fn) override {
    std::lock_guard lock(mu_);
    on_message_ = std::move(fn);
  }
  void OnOpen(std::function<void()> fn) override {
    bool open;
    {
      std::lock_guard lock(mu_);
      on_open_ = fn;
      open = state_ == webrtc::ReadyState::kOpen;
    }
    if (open && fn) fn();
  }

  // Test side.
  void Open() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      state_ = webrtc::ReadyState::kOpen;
      fn = on_open_;
    }
    if (fn) fn();
  }
  void Deliver(bool text, std::string_view bytes) {
    MessageHandler fn;
    {
      std::lock_guard lock(mu_);
      fn = on_message_;
    }
    if (fn) fn(text, bytes);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool closed() const { return ReadyState() == webrtc::ReadyState::kClosed; }
  void FailSends(std::string text) {
    std::lock_guard lock(mu_);
    send_error_ = std::move(text);
  }

 private:
  Result<void> Record(bool text, std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (!send_error_.empty()) return Fail(Error::New(send_error_));
    if (state_ != webrtc::ReadyState::kOpen) return Fail(Error::New("data channel is not open"));
    sent_.push_back({text, std::string(bytes)});
    return {};
  }

  const std::string label_;
  mutable std::mutex mu_;
  webrtc::ReadyState state_;
  std::function<void()> on_close_, on_open_;
  MessageHandler on_message_;
  std::vector<Sent> sent_;
  std::string send_error_;
  int closes_ = 0;
};

}  // namespace qv::webrtc::testing
