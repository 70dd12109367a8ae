// The receive half of AssociationCore: everything here runs on the
// association's executor, woken by usrsctp's socket upcall.
#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "rtc/sctp/association_core.h"

namespace qv::rtc::sctp {

namespace {

// Bytes read per pump before it yields to the association's other work.
constexpr size_t kPumpBudget = 1024 * 1024;
// Bytes of messages one channel may have waiting for its handler before
// reception pauses: a slow handler then holds data back in usrsctp's window
// instead of in our memory. Room for many of the largest messages we take.
constexpr size_t kChannelBacklog = 8 * 1024 * 1024;
// Notifications are small; a larger one is not one usrsctp would send.
constexpr size_t kMaxNotification = 64 * 1024;

template <class T>
bool ReadStruct(std::span<const uint8_t> bytes, T* out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(out, bytes.data(), sizeof(T));
  return true;
}

uint16_t ClampToU16(uint32_t v) {
  return static_cast<uint16_t>(std::min<uint32_t>(v, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

void AssociationCore::Pump() {
  pump_posted_.store(false);
  size_t budget = kPumpBudget;
  // A backlogged channel's delivery calls SchedulePump when it catches up.
  while (!closed_.load() && !backlogged_.load()) {
    struct sctp_rcvinfo info {};
    socklen_t info_size = sizeof info;
    unsigned int info_type = 0;
    struct sockaddr_conn from {};
    socklen_t from_size = sizeof from;
    int flags = 0;
    ssize_t n;
    {
      std::shared_lock io(io_mu_);
      if (sock_ == nullptr) return;
      n = usrsctp_recvv(sock_, read_buffer_.data(), read_buffer_.size(),
                        reinterpret_cast<struct sockaddr*>(&from), &from_size, &info, &info_size,
                        &info_type, &flags);
    }
    if (n < 0) {
      // A reset or aborted association reads as an error too; the
      // ASSOC_CHANGE notification before it has said so already.
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ECONNRESET && errno != ENOTCONN) {
        log::Printf("[SCTP] read failed: %s", std::string_view(std::strerror(errno)));
      }
      break;
    }
    if (n == 0 && flags == 0) break;  // end of the association's data
    const std::span<const uint8_t> bytes(read_buffer_.data(), static_cast<size_t>(n));
    const bool eor = (flags & MSG_EOR) != 0;
    if ((flags & MSG_NOTIFICATION) != 0) {
      OnNotificationPiece(bytes, eor);
    } else if (info_type == SCTP_RECVV_RCVINFO) {
      OnDataPiece(info.rcv_sid, ntohl(info.rcv_ppid), bytes, eor);
    }
    if (static_cast<size_t>(n) >= budget) {
      SchedulePump();  // more may wait: continue after the queued callbacks
      break;
    }
    budget -= static_cast<size_t>(n);
  }
  if (closed_.load()) return;
  DrainSendQueue();
  bool resets_waiting;
  {
    std::lock_guard lock(mu_);
    resets_waiting = !reset_queue_.empty();
  }
  if (resets_waiting) FlushResets();
}

void AssociationCore::OnDataPiece(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                                  bool eor) {
  auto assembled = assembler_.Add(stream, ppid, bytes, eor);
  if (!assembled) return;
  if (assembled->has_value()) {
    HandleMessage(std::move(**assembled));
    return;
  }
  const Error err = assembled->error();
  log::Printf("[SCTP] %v", err);
  if (auto channel = FindChannel(stream)) FailChannel(channel, err);
}

void AssociationCore::OnNotificationPiece(std::span<const uint8_t> bytes, bool eor) {
  if (notification_.empty() && eor) {
    HandleNotification(bytes);
    return;
  }
  if (notification_.size() + bytes.size() > kMaxNotification) {
    notification_.clear();
    log::Printf("[SCTP] dropped an oversized notification");
    return;
  }
  notification_.insert(notification_.end(), bytes.begin(), bytes.end());
  if (!eor) return;
  std::vector<uint8_t> whole;
  whole.swap(notification_);
  HandleNotification(whole);
}

void AssociationCore::HandleNotification(std::span<const uint8_t> bytes) {
  decltype(sctp_notification::sn_header) header{};
  if (!ReadStruct(bytes, &header)) return;
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      struct sctp_assoc_change change {};
      if (!ReadStruct(bytes, &change)) return;
      // usrsctp appends the peer's ABORT chunk when the peer ended it.
      const bool with_abort = change.sac_length > sizeof change && bytes.size() > sizeof change;
      HandleAssocChange(change.sac_state, change.sac_outbound_streams, change.sac_inbound_streams,
                        with_abort);
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      struct sctp_stream_reset_event event {};
      if (!ReadStruct(bytes, &event)) return;
      const size_t length = std::min<size_t>(event.strreset_length, bytes.size());
      std::vector<uint16_t> streams((length - std::min(length, sizeof event)) / sizeof(uint16_t));
      if (!streams.empty()) {
        std::memcpy(streams.data(), bytes.data() + sizeof event, streams.size() * sizeof(uint16_t));
      }
      HandleStreamReset(event.strreset_flags, streams);
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      struct sctp_pdapi_event event {};
      if (!ReadStruct(bytes, &event)) return;
      if (event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
        assembler_.Abort(ClampToU16(event.pdapi_stream));
      }
      break;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      struct sctp_stream_change_event event {};
      if (!ReadStruct(bytes, &event)) return;
      std::lock_guard lock(mu_);
      outbound_streams_ = event.strchange_outstrms;
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      Terminate(AssociationState::kClosed);
      break;
    case SCTP_REMOTE_ERROR:
      log::Printf("[SCTP] the remote reported an error");
      break;
    default:
      break;
  }
}

void AssociationCore::HandleAssocChange(uint16_t sac_state, uint16_t outbound, uint16_t inbound,
                                        bool with_abort) {
  switch (sac_state) {
    case SCTP_COMM_UP: {
      std::vector<std::shared_ptr<DataChannel>> waiting;
      {
        std::lock_guard lock(mu_);
        if (state_ != AssociationState::kConnecting) return;
        state_ = AssociationState::kConnected;
        outbound_streams_ = outbound;
        for (auto& [id, channel] : channels_) waiting.push_back(channel);
      }
      log::Printf("[SCTP] association up: streams out=%d in=%d", outbound, inbound);
      PostState(AssociationState::kConnected);
      OpenWaitingChannels(waiting, outbound);
      break;
    }
    case SCTP_COMM_LOST:
      Terminate(with_abort ? AssociationState::kClosed : AssociationState::kFailed);
      break;
    case SCTP_CANT_STR_ASSOC:
      Terminate(AssociationState::kFailed);
      break;
    case SCTP_SHUTDOWN_COMP:
      Terminate(AssociationState::kClosed);
      break;
    case SCTP_RESTART:
      log::Printf("[SCTP] the remote restarted the association");
      break;
    default:
      break;
  }
}

void AssociationCore::OpenWaitingChannels(const std::vector<std::shared_ptr<DataChannel>>& waiting,
                                          uint16_t limit) {
  for (const auto& channel : waiting) {
    if (channel->id() >= limit) {
      FailChannel(channel,
                  Error::New(Sprintf("sctp: stream id %d is not below the %d streams agreed",
                                     channel->id(), limit)));
      continue;
    }
    if (channel->negotiated()) {
      channel->SetState(DataChannelState::kOpen);
      PostToChannel(channel, [channel] { channel->DeliverOpen(); });
      continue;
    }
    if (auto sent = SendOpen(*channel); !sent) FailChannel(channel, sent.error());
  }
}

void AssociationCore::FailChannel(const std::shared_ptr<DataChannel>& channel, const Error& err) {
  PostToChannel(channel, [channel, err] { channel->DeliverError(err); });
  bool reset;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel->id());
    if (it == channels_.end() || it->second != channel) return;
    reset =
        state_ == AssociationState::kConnected && channel->state() != DataChannelState::kConnecting;
    if (reset && channel->state() != DataChannelState::kClosing) {
      channel->SetState(DataChannelState::kClosing);
      resets_[channel->id()];
      reset_queue_.insert(channel->id());
    }
    if (!reset) channels_.erase(it);
  }
  if (reset) {
    FlushResets();
  } else {
    PostChannelClosed(channel);
  }
}

void AssociationCore::HandleStreamReset(uint16_t flags, const std::vector<uint16_t>& streams) {
  std::vector<uint16_t> ids = streams;
  std::vector<std::shared_ptr<DataChannel>> closed;
  bool reciprocate = false;
  {
    std::lock_guard lock(mu_);
    if (ids.empty()) {
      // An empty list stands for every stream.
      for (auto& [id, channel] : channels_) ids.push_back(id);
    }
    for (uint16_t id : ids) {
      auto channel_it = channels_.find(id);
      std::shared_ptr<DataChannel> channel =
          channel_it == channels_.end() ? nullptr : channel_it->second;
      if ((flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
        auto it = resets_.find(id);
        if (it == resets_.end()) continue;
        it->second.outgoing_requested = false;
        if (it->second.attempts < 3) {
          reset_queue_.insert(id);
          continue;
        }
        log::Printf("[SCTP] the remote refused to reset stream %d", id);
        it->second.outgoing_done = true;
      } else if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) {
        StreamReset& r = resets_[id];
        r.incoming_done = true;
        if (!r.outgoing_requested && !r.outgoing_done && !reset_queue_.contains(id)) {
          // RFC 8831 §6.7: the remote closed the channel; reset our side too.
          if (channel) channel->SetState(DataChannelState::kClosing);
          reset_queue_.insert(id);
          reciprocate = true;
        }
        assembler_.Abort(id);
      } else if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0) {
        auto it = resets_.find(id);
        if (it == resets_.end()) continue;
        it->second.outgoing_done = true;
      } else {
        continue;
      }
      // Closed once the remote has reset its side, or once ours is reset
      // when we asked for the close.
      auto it = resets_.find(id);
      if (channel && it != resets_.end() &&
          (it->second.incoming_done || it->second.outgoing_done)) {
        channels_.erase(id);
        closed.push_back(channel);
      }
      if (it != resets_.end() && it->second.incoming_done && it->second.outgoing_done) {
        resets_.erase(it);
      }
    }
  }
  for (auto& channel : closed) PostChannelClosed(channel);
  if (reciprocate) FlushResets();
}

void AssociationCore::HandleMessage(IncomingMessage message) {
  const uint32_t ppid = message.ppid;
  if (ppid == kPpidDcep) {
    HandleDcep(message.stream, message.bytes);
    return;
  }
  const bool binary = ppid == kPpidBinary || ppid == kPpidBinaryEmpty;
  const bool empty = ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
  if (!binary && ppid != kPpidString && ppid != kPpidStringEmpty) {
    log::Printf("[SCTP] dropped a message with PPID %d on stream %d", ppid, message.stream);
    return;
  }
  auto channel = FindChannel(message.stream);
  if (!channel) {
    log::Printf("[SCTP] dropped a message on stream %d without a channel", message.stream);
    return;
  }
  const DataChannelState state = channel->state();
  if (state == DataChannelState::kConnecting) {
    // RFC 8832 §6: data after our OPEN means the remote took it, ACK or not.
    if (channel->negotiated()) return;
    channel->SetState(DataChannelState::kOpen);
    PostToChannel(channel, [channel] { channel->DeliverOpen(); });
  } else if (state == DataChannelState::kClosed) {
    return;
  }
  if (empty) message.bytes.clear();
  // Counted with at least one byte, so a flood of empty messages counts too.
  const size_t weight = std::max<size_t>(1, message.bytes.size());
  if (channel->undelivered_.fetch_add(weight) + weight > kChannelBacklog) backlogged_.store(true);
  PostToChannel(channel, [self = shared_from_this(), channel, weight,
                          m = Message{std::move(message.bytes), binary}]() mutable {
    channel->DeliverMessage(std::move(m));
    const size_t left = channel->undelivered_.fetch_sub(weight) - weight;
    if (left <= kChannelBacklog / 2 && self->backlogged_.exchange(false)) self->SchedulePump();
  });
}

void AssociationCore::HandleDcep(uint16_t stream, std::span<const uint8_t> bytes) {
  auto parsed = ParseDcep(bytes);
  if (!parsed) {
    log::Printf("[SCTP] dropped a DCEP message on stream %d: %v", stream, parsed.error());
    return;
  }
  if (const auto* open = std::get_if<DcepOpen>(&*parsed)) {
    HandleRemoteOpen(stream, *open);
  } else {
    HandleAck(stream);
  }
}

void AssociationCore::HandleRemoteOpen(uint16_t stream, const DcepOpen& open) {
  DataChannel::Params params;
  params.label = open.label;
  params.protocol = open.protocol;
  params.id = stream;
  params.ordered = open.ordered;
  if (open.reliability == DcepReliability::kRetransmits) {
    params.max_retransmits = ClampToU16(open.reliability_parameter);
  } else if (open.reliability == DcepReliability::kLifetime) {
    params.max_packet_life_time_ms = ClampToU16(open.reliability_parameter);
  }
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    if (state_ != AssociationState::kConnected) return;
    if (StreamBusyLocked(stream)) {
      log::Printf("[SCTP] dropped a DCEP OPEN for stream %d, which is in use", stream);
      return;
    }
    channel = MakeChannelLocked(std::move(params));
    channel->SetState(DataChannelState::kOpen);
    channels_.emplace(stream, channel);
  }
  Outgoing ack;
  ack.stream = stream;
  ack.ppid = kPpidDcep;
  if (auto sent = Submit(std::move(ack), SerializeDcepAck()); !sent) {
    log::Printf("[SCTP] DCEP ACK on stream %d: %v", stream, sent.error());
  }
  PostToChannel(channel, [this, channel] {
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(mu_);
      handler = on_channel_;
    }
    if (handler) handler(channel);
  });
  PostToChannel(channel, [channel] { channel->DeliverOpen(); });
}

void AssociationCore::HandleAck(uint16_t stream) {
  auto channel = FindChannel(stream);
  if (!channel || channel->negotiated() || channel->state() != DataChannelState::kConnecting) {
    log::Printf("[SCTP] dropped an unexpected DCEP ACK on stream %d", stream);
    return;
  }
  channel->SetState(DataChannelState::kOpen);
  PostToChannel(channel, [channel] { channel->DeliverOpen(); });
}

void AssociationCore::Terminate(AssociationState final_state) {
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    if (state_ == AssociationState::kClosed || state_ == AssociationState::kFailed) return;
    state_ = final_state;
    channels.swap(channels_);
    resets_.clear();
    reset_queue_.clear();
  }
  log::Printf("[SCTP] association %s", AssociationStateName(final_state));
  for (auto& [id, channel] : channels) PostChannelClosed(channel);
  PostState(final_state);
}

}  // namespace qv::rtc::sctp
