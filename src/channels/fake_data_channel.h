// A data channel for tests: records what the host sends, lets the test
// deliver messages and open and close events on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channels/data_channel.h"

namespace qv::webrtc::testing {

class FakeDataChannel final : public DataChannel {
 public:
  struct Sent {
    bool text;
    std::string bytes;
    std::uint64_t buffered = 0;  // the buffered amount last read before this send
  };
  explicit FakeDataChannel(std::string label, webrtc::ReadyState state = webrtc::ReadyState::kOpen)
      : label_(std::move(label)), state_(state) {}

  // DataChannel:
  std::uint64_t BufferedAmount() const override {
    std::function<std::uint64_t(int)> fn;
    int read;
    {
      std::lock_guard lock(mu_);
      fn = buffered_;
      read = buffered_reads_++;
    }
    // Outside the lock: the script may close the channel.
    const std::uint64_t amount = fn ? fn(read) : 0;
    std::lock_guard lock(mu_);
    last_buffered_ = amount;
    return amount;
  }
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
  // What each read of the buffered amount answers, by the read's number
  // from 0; 0 when unset.
  void ScriptBufferedAmount(std::function<std::uint64_t(int read)> fn) {
    std::lock_guard lock(mu_);
    buffered_ = std::move(fn);
    buffered_reads_ = 0;
  }
  void FailSends(std::string text) {
    std::lock_guard lock(mu_);
    send_error_ = std::move(text);
  }

 private:
  Result<void> Record(bool text, std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (!send_error_.empty()) return Fail(Error::New(send_error_));
    if (state_ != webrtc::ReadyState::kOpen) return Fail(Error::New("data channel is not open"));
    sent_.push_back({text, std::string(bytes), last_buffered_});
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
  std::function<std::uint64_t(int)> buffered_;
  mutable int buffered_reads_ = 0;
  mutable std::uint64_t last_buffered_ = 0;
};

}  // namespace qv::webrtc::testing
