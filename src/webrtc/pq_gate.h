// The post-quantum gate of one peer: every data channel the viewer opens
// passes through it before any handler of the peer sees it. It runs the
// host side of the handshake on "pq", holds the six protected channels back
// until the handshake is established, and hands each of them on wrapped as a
// SealedChannel. Any failure closes the whole connection through `teardown`;
// there is no unsealed fallback.
//
// Owned by its peer through a shared_ptr (timers and channel handlers hold
// weak references). Stack events may arrive on any task; handshake messages
// are handled one at a time on the gate's own task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/data_channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "identity/pqsession/handshake.h"
#include "identity/pqsession/record.h"
#include "identity/pqsession/signer.h"

namespace qv {
class SerialExecutor;
}

namespace qv::webrtc {

// The six protected labels, sorted; also the channel list of the transcript.
inline constexpr std::array<std::string_view, 6> kSealedLabels = {
    "clipboard", "commands", "control_fast", "control_reliable", "files", "hostauth"};
bool IsSealedLabel(std::string_view label);

inline constexpr std::size_t kPQMessageMax = 3072;
// Every message on a protected channel is one record, so the largest one the
// viewer may send is a full record payload plus the record's overhead; the
// host's a=max-message-size must carry it.
inline constexpr std::size_t kSealedMessageMax =
    pqsession::kMaxRecordPayload + pqsession::kRecordOverhead;
inline constexpr std::size_t kChannelBufferMessages = 64;
inline constexpr std::int64_t kChannelBufferBytes = 262144;
inline constexpr std::int64_t kGateBufferBytes = 524288;
inline constexpr std::chrono::seconds kGateOverallTimeout{20};
inline constexpr std::chrono::seconds kGateStepTimeout{10};
inline constexpr std::chrono::seconds kResponderDeadline{10};

// Returned by a send before establishment or after a failure or close.
const Error& ErrPQNotEstablished();  // "webrtc: post-quantum layer not established"
// Returned by a send whose record would not fit the remote side's
// max-message-size; the gate stays up.
const Error&
ErrRecordTooLargeForPeer();  // "webrtc: sealed record exceeds the remote max-message-size"

struct PQConfig {
  std::string session_id;
  std::uint64_t generation = 0;
  std::shared_ptr<const pqsession::OperatorKey> operator_key;
  std::shared_ptr<pqsession::HostSigner> signer;
};

enum class PQState : int { kWaitInit = 0, kWaitFin = 1, kEstablished = 2, kFailed = 3 };

using AcceptFn = std::function<void(std::shared_ptr<DataChannel>)>;

struct PQGateOptions {
  PQConfig cfg;
  // The browser's and the host's DTLS fingerprints, 32 bytes each.
  std::function<Result<std::pair<std::string, std::string>>()> fingerprints;
  // Closes the whole connection; must start the close on a task of its own.
  std::function<void()> teardown;
  // The remote description's max-message-size in bytes (0: no limit known).
  std::function<std::uint64_t()> remote_max_message_size;
  // Runs a handshake message; empty: the gate's own serial executor. Tests
  // may run inline.
  std::function<void(std::function<void()>)> post;
  // Left empty by production; tests inject the responder's sources.
  std::function<void(pqsession::ResponderConfig&)> tune_responder;
};

class SealedChannel;

class PQGate : public std::enable_shared_from_this<PQGate> {
 public:
  static std::shared_ptr<PQGate> Make(Clock& clock, PQGateOptions opts);
  ~PQGate();
  PQGate(const PQGate&) = delete;
  PQGate& operator=(const PQGate&) = delete;

  // Hands a newly opened stack channel to the gate; `accept` receives the
  // sealed channel once the handshake is established.
  void Route(std::shared_ptr<DataChannel> ch, AcceptFn accept);
  // Ends the timers and the keys without tearing down; idempotent.
  void Close();

  PQState State() const;
  bool Failed() const { return failed_.load(); }

 private:
  friend class SealedChannel;
  struct Pending {
    std::shared_ptr<SealedChannel> ch;
    AcceptFn accept;
  };
  PQGate(Clock& clock, PQGateOptions opts);

  void OnPQMessage(bool text, std::string_view bytes);
  void Handle(const std::string& msg);
  void HandleInit(const std::string& msg, const std::shared_ptr<DataChannel>& pq);
  void Establish(std::shared_ptr<pqsession::Session> session);
  void Arm(PQState want);
  void AddTimerLocked(std::chrono::nanoseconds d, std::function<void()> fn);
  void TimeoutCheck();
  void FailSend(std::string_view code, std::string reason);
  void FailGate(std::string_view code, std::string reason);
  std::vector<std::unique_ptr<Timer>> TakeTimersLocked();
  bool Reserve(std::int64_t n);
  void Release(std::int64_t n);

  Clock& clock_;
  const PQGateOptions opts_;
  std::unique_ptr<SerialExecutor> executor_;  // when opts_.post is empty

  mutable std::mutex mu_;
  PQState state_ = PQState::kWaitInit;           // guarded by mu_
  std::shared_ptr<DataChannel> pq_dc_;           // guarded by mu_
  std::shared_ptr<pqsession::Responder> resp_;   // guarded by mu_
  std::shared_ptr<pqsession::Session> session_;  // guarded by mu_
  std::vector<Pending> pending_;                 // guarded by mu_
  std::vector<std::unique_ptr<Timer>> timers_;   // guarded by mu_
  bool started_ = false;                         // guarded by mu_
  std::set<std::string, std::less<>> labels_;    // guarded by mu_
  std::int64_t buffered_ = 0;                    // guarded by mu_
  // Every sealed channel made here: the raw channel's handler holds only a
  // weak reference, so the gate keeps them alive until Close.
  std::vector<std::shared_ptr<SealedChannel>> sealed_;  // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::atomic<bool> fail_once_{false};
  std::atomic<bool> failed_{false};
};

// A protected channel as the peer's handlers see it: every outgoing message
// is sealed into one binary record, every incoming record opened. Messages
// that arrive before the consumer installs its handler are buffered within
// the gate's limits and delivered first, in order.
class SealedChannel final : public DataChannel, public std::enable_shared_from_this<SealedChannel> {
 public:
  SealedChannel(std::shared_ptr<PQGate> gate, std::shared_ptr<DataChannel> raw, std::string label);

  // DataChannel:
  std::uint64_t BufferedAmount() const override { return raw_->BufferedAmount(); }
  Result<void> Close() override { return raw_->Close(); }
  std::string Label() const override { return label_; }
  webrtc::ReadyState ReadyState() const override { return raw_->ReadyState(); }
  Result<void> Send(std::string_view bytes) override;
  Result<void> SendText(std::string_view text) override;
  void OnClose(std::function<void()> fn) override { raw_->OnClose(std::move(fn)); }
  void OnMessage(MessageHandler fn) override;
  void OnOpen(std::function<void()> fn) override { raw_->OnOpen(std::move(fn)); }

  bool ordered() const { return ordered_; }

 private:
  friend class PQGate;
  struct Buffered {
    bool text;
    std::string bytes;
  };
  Result<void> Bind(pqsession::Session& session);
  void OnRaw(bool text, std::string_view bytes);
  // False when the delivery cannot go on.
  bool Deliver(bool text, std::string_view bytes);
  Result<void> SendRecord(std::uint8_t type, std::string_view payload);

  const std::shared_ptr<PQGate> gate_;
  const std::shared_ptr<DataChannel> raw_;
  const std::string label_;
  const bool ordered_;

  std::mutex send_mu_;
  std::shared_ptr<pqsession::Sealer> sealer_;  // guarded by send_mu_
  std::string record_;                         // guarded by send_mu_

  std::mutex mu_;
  std::shared_ptr<pqsession::Opener> opener_;  // guarded by mu_
  MessageHandler handler_;                     // guarded by mu_
  std::vector<Buffered> buf_;                  // guarded by mu_
  std::int64_t buf_bytes_ = 0;                 // guarded by mu_
  bool attached_ = false;                      // guarded by mu_
  std::mutex open_mu_;                         // one opener call at a time
  // The last delivered payload's buffer, reused for the next record's.
  std::string opened_;  // guarded by open_mu_
};

}  // namespace qv::webrtc
