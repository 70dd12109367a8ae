// The state behind an Association, shared with its channels (which hold it
// weakly) and with usrsctp's callbacks (through the runtime's registration).
//
// Threads: usrsctp calls OnOutgoingPacket and OnSocketEvent on its own paths;
// OnSocketEvent only schedules Pump on `executor_`, the association's own
// thread, which reads the socket, runs DCEP, drains the send queue and calls
// the association's state handler. Each channel's events (the announcement of
// a remote channel included) run on that channel's own executor, so a slow
// handler holds up neither reception nor another channel. User threads call
// the public methods.
//
// Locks, in the order they may nest: send_mu_, io_mu_ (shared for any use of
// the socket, exclusive to create or close it), mu_, then a channel's own.
// No user callback runs under any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/serial_executor.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/data_channel.h"
#include "rtc/sctp/dcep.h"
#include "rtc/sctp/message_assembler.h"
#include "rtc/sctp/usrsctp_runtime.h"

struct socket;

namespace qv::rtc::sctp {

class AssociationCore final : public UsrsctpClient,
                              public std::enable_shared_from_this<AssociationCore> {
 public:
  explicit AssociationCore(const AssociationConfig& config);
  ~AssociationCore() override;

  void SetStateHandler(std::function<void(AssociationState)> handler);
  void SetChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler);
  Result<void> Start();
  void HandlePacket(std::span<const uint8_t> packet);
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, DataChannelInit init);
  AssociationState state() const;
  size_t max_message_size() const { return send_limit_; }
  void Close();

  // One raw message on any stream with any PPID, bypassing every channel
  // rule: for tests that play a misbehaving remote.
  Result<void> SendRawForTest(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes) {
    Outgoing header;
    header.stream = stream;
    header.ppid = ppid;
    return Submit(std::move(header), bytes);
  }
  // Swallows usrsctp's socket upcalls while set: for tests of the paths that
  // must not depend on them.
  void IgnoreUpcallsForTest(bool ignore) { upcalls_ignored_for_test_.store(ignore); }

  // For DataChannel.
  Result<void> SendOnChannel(DataChannel& channel, uint32_t ppid, std::span<const uint8_t> payload);
  void CloseChannel(uint16_t id, const DataChannel* channel);
  // Runs `callback` on the association's thread unless the association is
  // closed by then.
  void PostCallback(std::function<void()> callback);
  // Every channel made and not yet destroyed, closed ones included.
  std::vector<std::shared_ptr<DataChannel>> LiveChannels() const;
  // Runs `callback` on the channel's executor unless the association is
  // closed by then.
  void PostToChannel(const std::shared_ptr<DataChannel>& channel, std::function<void()> callback);

  // UsrsctpClient:
  void OnOutgoingPacket(std::span<const uint8_t> packet) override;
  void OnSocketEvent() override;

 private:
  // Runs Pump on the executor soon, once however often it is asked.
  void SchedulePump();
  // One message for usrsctp_sendv.
  struct Outgoing {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool ordered = true;
    uint16_t pr_policy = 0;  // SCTP_PR_SCTP_NONE, _RTX or _TTL
    uint32_t pr_value = 0;
    std::vector<uint8_t> bytes;
    std::shared_ptr<DataChannel> channel;  // null for DCEP; else counts in its buffered amount
  };
  enum class SendOutcome { kSent, kWouldBlock, kFailed };

  // Where a stream stands in its reset (RFC 8831 §6.7); the id is reused
  // only when both directions are reset.
  struct StreamReset {
    bool outgoing_requested = false;
    bool outgoing_done = false;
    bool incoming_done = false;
    int attempts = 0;
  };

  Result<void> ConfigureSocket(struct socket* sock);
  // A new channel, stamped with the send limit and remembered for Close.
  std::shared_ptr<DataChannel> MakeChannelLocked(DataChannel::Params params);

  // Sending (association_core.cpp).
  Result<void> Submit(Outgoing header, std::span<const uint8_t> bytes);
  SendOutcome TrySend(const Outgoing& header, std::span<const uint8_t> bytes,
                      std::optional<Error>* error);
  void DrainSendQueue();
  void FlushResets();
  Outgoing ChannelOutgoing(const DataChannel& channel, uint32_t ppid) const;
  Result<void> SendOpen(const DataChannel& channel);

  // Receiving (association_receive.cpp), on the executor.
  void Pump();
  void OnDataPiece(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes, bool eor);
  void OnNotificationPiece(std::span<const uint8_t> bytes, bool eor);
  void HandleNotification(std::span<const uint8_t> bytes);
  void HandleAssocChange(uint16_t sac_state, uint16_t outbound, uint16_t inbound, bool with_abort);
  void HandleStreamReset(uint16_t flags, const std::vector<uint16_t>& streams);
  void HandleMessage(IncomingMessage message);
  void HandleDcep(uint16_t stream, std::span<const uint8_t> bytes);
  void HandleRemoteOpen(uint16_t stream, const DcepOpen& open);
  void HandleAck(uint16_t stream);
  void OpenWaitingChannels(const std::vector<std::shared_ptr<DataChannel>>& waiting,
                           uint16_t limit);
  void FailChannel(const std::shared_ptr<DataChannel>& channel, const Error& err);
  void Terminate(AssociationState final_state);

  void PostState(AssociationState state);
  void PostChannelClosed(const std::shared_ptr<DataChannel>& channel);
  std::shared_ptr<DataChannel> FindChannel(uint16_t id);
  // Lowest free id of our parity below `limit`.
  Result<uint16_t> PickStreamIdLocked(uint32_t limit) const;
  bool StreamBusyLocked(uint16_t id) const;

  DatagramTransport& lower_;
  const uint16_t local_port_;
  const uint16_t remote_port_;
  const size_t send_limit_;
  const size_t receive_limit_;
  const bool dtls_client_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> pump_posted_{false};
  // Whether messages wait in `queue_` for room in usrsctp's buffer.
  std::atomic<bool> queue_waiting_{false};
  std::atomic<bool> upcalls_ignored_for_test_{false};
  // Set when a channel's undelivered messages passed the backlog cap: Pump
  // then stops reading (usrsctp's window holds the rest back) until that
  // channel's handler catches up.
  std::atomic<bool> backlogged_{false};
  SerialExecutor executor_{"qv-sctp"};

  std::mutex send_mu_;
  std::deque<Outgoing> queue_;                    // guarded by send_mu_
  size_t queued_bytes_ = 0;                       // guarded by send_mu_
  std::map<uint16_t, size_t> queued_per_stream_;  // guarded by send_mu_

  mutable std::shared_mutex io_mu_;
  struct socket* sock_ = nullptr;                      // guarded by io_mu_
  std::unique_ptr<UsrsctpRegistration> registration_;  // guarded by io_mu_
  void* address_ = nullptr;                            // guarded by io_mu_

  mutable std::mutex mu_;
  bool started_ = false;                                          // guarded by mu_
  AssociationState state_ = AssociationState::kConnecting;        // guarded by mu_
  uint16_t outbound_streams_ = 0;                                 // guarded by mu_; 0 until up
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;     // guarded by mu_
  std::map<uint16_t, StreamReset> resets_;                        // guarded by mu_
  std::set<uint16_t> reset_queue_;                                // guarded by mu_
  std::vector<std::vector<uint8_t>> early_packets_;               // guarded by mu_
  std::function<void(AssociationState)> on_state_;                // guarded by mu_
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;  // guarded by mu_
  // Every channel ever made, so Close can stop the executors of channels
  // already closed whose last events may still run.
  std::vector<std::weak_ptr<DataChannel>> all_channels_;  // guarded by mu_

  // Executor only.
  MessageAssembler assembler_;
  std::vector<uint8_t> read_buffer_;
  std::vector<uint8_t> notification_;
};

}  // namespace qv::rtc::sctp
