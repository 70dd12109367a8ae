#include "rtc/sctp/association_core.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::sctp {

namespace {

// Streams we ask for in each direction; the association gets the smaller of
// ours and the remote's.
constexpr uint16_t kStreams = 1024;
// RFC 8831 §6.2: stream 65535 is reserved.
constexpr uint32_t kMaxStreamId = 65534;
// A remote that sets no limit (0) still gets one: usrsctp needs the whole
// message to fit its send buffer.
constexpr size_t kUnlimitedMessageCap = 16 * 1024 * 1024;
constexpr size_t kMinSocketBuffer = 1024 * 1024;
// What Send queues beyond usrsctp's buffer before it refuses.
constexpr size_t kMinQueueBytes = 16 * 1024 * 1024;
// Packets kept when they arrive before Start.
constexpr size_t kMaxEarlyPackets = 32;
// DTLS over UDP keeps well under common path MTUs.
constexpr uint32_t kPathMtu = 1200;

size_t SendLimit(size_t remote) {
  return remote == 0 ? kUnlimitedMessageCap : std::min(remote, kUnlimitedMessageCap);
}

Error ErrnoError(std::string_view what, int err) {
  return Error::New(Sprintf("sctp: %s: %s", what, std::string_view(std::strerror(err))));
}

}  // namespace

AssociationCore::AssociationCore(const AssociationConfig& config)
    : lower_(config.lower),
      local_port_(config.local_port),
      remote_port_(config.remote_port),
      send_limit_(SendLimit(config.remote_max_message_size)),
      receive_limit_(config.local_max_message_size),
      dtls_client_(config.dtls_client),
      assembler_(config.local_max_message_size),
      read_buffer_(64 * 1024) {}

AssociationCore::~AssociationCore() { Close(); }

void AssociationCore::SetStateHandler(std::function<void(AssociationState)> handler) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(handler);
}

void AssociationCore::SetChannelHandler(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mu_);
  on_channel_ = std::move(handler);
}

Result<void> AssociationCore::ConfigureSocket(struct socket* sock) {
  auto set = [sock](int level, int name, const void* value, socklen_t size,
                    std::string_view what) -> Result<void> {
    if (usrsctp_setsockopt(sock, level, name, value, size) != 0) {
      return Fail(ErrnoError(Sprintf("set %s", what), errno));
    }
    return {};
  };
  if (usrsctp_set_non_blocking(sock, 1) != 0) return Fail(ErrnoError("non-blocking", errno));
  // Close aborts: the remote learns at once, and usrsctp frees the socket
  // without lingering, so the stack can be finished right after.
  const struct linger linger_abort { 1, 0 };
  if (auto r = set(SOL_SOCKET, SO_LINGER, &linger_abort, sizeof linger_abort, "SO_LINGER"); !r)
    return r;
  const int send_buffer = static_cast<int>(std::max(kMinSocketBuffer, send_limit_ + 64 * 1024));
  if (auto r = set(SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer, "SO_SNDBUF"); !r)
    return r;
  const int receive_buffer = static_cast<int>(std::max(kMinSocketBuffer, 2 * receive_limit_));
  if (auto r = set(SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer, "SO_RCVBUF");
      !r) {
    return r;
  }
  const struct sctp_assoc_value reset { SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ };
  if (auto r = set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "stream reset");
      !r) {
    return r;
  }
  const int on = 1;
  if (auto r = set(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "SCTP_RECVRCVINFO"); !r)
    return r;
  if (auto r = set(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY"); !r) return r;
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (auto r = set(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG"); !r) return r;
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT,
                        SCTP_STREAM_CHANGE_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_REMOTE_ERROR}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (auto r = set(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event, "SCTP_EVENT"); !r) return r;
  }
  // usrsctp's 1 s minimum RTO (and 60 s ceiling) would stall input events
  // for a second per lost packet; keep the RFC's initial value only.
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 1000;
  rto.srto_min = 200;
  rto.srto_max = 10000;
  if (auto r = set(IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto, "SCTP_RTOINFO"); !r) return r;
  struct sctp_paddrparams params {};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  if (auto r = set(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params, "path MTU"); !r) {
    // usrsctp's own MTU guess still works, only less tightly.
    log::Printf("[SCTP] %v", r.error());
  }
  return {};
}

Result<void> AssociationCore::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return Fail(Error::New("sctp: association is closed"));
    if (started_) return Fail(Error::New("sctp: association already started"));
    started_ = true;
  }
  auto registration = UsrsctpRegistration::Acquire(weak_from_this());
  if (!registration) return Fail(registration.error());
  struct socket* sock =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock == nullptr) return Fail(ErrnoError("socket", errno));
  if (auto configured = ConfigureSocket(sock); !configured) {
    usrsctp_close(sock);
    return configured;
  }
  (*registration)->InstallUpcall(sock);
  void* address = (*registration)->address();
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port_);
  local.sconn_addr = address;
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    usrsctp_close(sock);
    return Fail(ErrnoError("bind", err));
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  // Before the socket is published: its COMM_UP may be handled at once.
  PostState(AssociationState::kConnecting);
  {
    std::unique_lock io(io_mu_);
    if (closed_.load()) {
      usrsctp_close(sock);
      return Fail(Error::New("sctp: association is closed"));
    }
    if (usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
      const int err = errno;
      usrsctp_close(sock);
      return Fail(ErrnoError("connect", err));
    }
    sock_ = sock;
    address_ = address;
    registration_ = std::move(*registration);
    std::vector<std::vector<uint8_t>> early;
    {
      std::lock_guard lock(mu_);
      early.swap(early_packets_);
    }
    for (const auto& packet : early) {
      usrsctp_conninput(address_, packet.data(), packet.size(), 0);
    }
  }
  SchedulePump();  // an upcall that raced the socket's publication is not lost
  return {};
}

void AssociationCore::HandlePacket(std::span<const uint8_t> packet) {
  if (closed_.load() || packet.empty()) return;
  std::shared_lock io(io_mu_);
  if (sock_ != nullptr) {
    usrsctp_conninput(address_, packet.data(), packet.size(), 0);
    io.unlock();
    // usrsctp's write upcall can fail to come after the acknowledgement that
    // made room (under load it was seen to stop for good, leaving messages
    // queued here and the sender waiting with nothing in flight). Every
    // incoming packet is a chance to make room, so the queue is retried
    // after each one while it holds anything.
    if (queue_waiting_.load()) SchedulePump();
    return;
  }
  std::lock_guard lock(mu_);
  if (!started_ && early_packets_.size() < kMaxEarlyPackets) {
    early_packets_.emplace_back(packet.begin(), packet.end());
  }
}

AssociationState AssociationCore::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool AssociationCore::StreamBusyLocked(uint16_t id) const {
  return channels_.contains(id) || resets_.contains(id);
}

Result<uint16_t> AssociationCore::PickStreamIdLocked(uint32_t limit) const {
  for (uint32_t id = dtls_client_ ? 0 : 1; id < limit && id <= kMaxStreamId; id += 2) {
    if (!StreamBusyLocked(static_cast<uint16_t>(id))) return static_cast<uint16_t>(id);
  }
  return Fail(Error::New(Sprintf("sctp: no free stream id below %d", limit)));
}

Result<std::shared_ptr<DataChannel>> AssociationCore::CreateDataChannel(std::string label,
                                                                        DataChannelInit init) {
  constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max();
  if (init.max_retransmits && init.max_packet_life_time_ms) {
    return Fail(Error::New("sctp: max_retransmits and max_packet_life_time_ms are exclusive"));
  }
  if (label.size() > kMaxField || init.protocol.size() > kMaxField) {
    return Fail(Error::New("sctp: label or protocol longer than 65535 bytes"));
  }
  if (init.negotiated && !init.id)
    return Fail(Error::New("sctp: a negotiated channel needs an id"));
  DataChannel::Params params{
      std::move(label), std::move(init.protocol), 0,
      init.ordered,     init.max_retransmits,     init.max_packet_life_time_ms,
      init.negotiated};
  std::shared_ptr<DataChannel> channel;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    if (closed_.load() || state_ == AssociationState::kClosed ||
        state_ == AssociationState::kFailed) {
      return Fail(Error::New("sctp: association is closed"));
    }
    connected = state_ == AssociationState::kConnected;
    const uint32_t limit = connected ? outbound_streams_ : kStreams;
    if (init.id) {
      if (*init.id > kMaxStreamId || *init.id >= limit) {
        return Fail(Error::New(Sprintf("sctp: stream id %d is not below %d", *init.id, limit)));
      }
      if (StreamBusyLocked(*init.id)) {
        return Fail(Error::New(Sprintf("sctp: stream id %d is in use", *init.id)));
      }
      params.id = *init.id;
    } else {
      auto id = PickStreamIdLocked(limit);
      if (!id) return Fail(id.error());
      params.id = *id;
    }
    channel = MakeChannelLocked(std::move(params));
    channels_.emplace(channel->id(), channel);
  }
  // Not yet connected: the COMM_UP handler opens it with the others.
  if (!connected) return channel;
  if (channel->negotiated()) {
    channel->SetState(DataChannelState::kOpen);
    PostToChannel(channel, [channel] { channel->DeliverOpen(); });
    return channel;
  }
  if (auto sent = SendOpen(*channel); !sent) {
    std::lock_guard lock(mu_);
    channels_.erase(channel->id());
    channel->SetState(DataChannelState::kClosed);
    return Fail(sent.error());
  }
  return channel;
}

AssociationCore::Outgoing AssociationCore::ChannelOutgoing(const DataChannel& channel,
                                                           uint32_t ppid) const {
  Outgoing out;
  out.stream = channel.id();
  out.ppid = ppid;
  out.ordered = channel.ordered();
  if (channel.max_retransmits()) {
    out.pr_policy = SCTP_PR_SCTP_RTX;
    out.pr_value = *channel.max_retransmits();
  } else if (channel.max_packet_life_time_ms()) {
    out.pr_policy = SCTP_PR_SCTP_TTL;
    out.pr_value = *channel.max_packet_life_time_ms();
  }
  return out;
}

Result<void> AssociationCore::SendOpen(const DataChannel& channel) {
  DcepOpen open;
  open.ordered = channel.ordered();
  if (channel.max_retransmits()) {
    open.reliability = DcepReliability::kRetransmits;
    open.reliability_parameter = *channel.max_retransmits();
  } else if (channel.max_packet_life_time_ms()) {
    open.reliability = DcepReliability::kLifetime;
    open.reliability_parameter = *channel.max_packet_life_time_ms();
  }
  open.label = channel.label();
  open.protocol = channel.protocol();
  auto bytes = SerializeDcepOpen(open);
  if (!bytes) return Fail(bytes.error());
  // RFC 8832 §6: DCEP goes ordered and reliable, whatever the channel is.
  Outgoing header;
  header.stream = channel.id();
  header.ppid = kPpidDcep;
  return Submit(std::move(header), *bytes);
}

Result<void> AssociationCore::SendOnChannel(DataChannel& channel, uint32_t ppid,
                                            std::span<const uint8_t> payload) {
  if (closed_.load())
    return Fail(Error::Wrap("sctp: association is closed", {ErrChannelNotOpen()}));
  const DataChannelState state = channel.state();
  if (state != DataChannelState::kOpen) {
    return Fail(Error::Wrap(
        Sprintf("sctp: data channel %q is %s", channel.label(), DataChannelStateName(state)),
        {ErrChannelNotOpen()}));
  }
  if (payload.size() > send_limit_) {
    return Fail(Error::Wrap(
        Sprintf("sctp: message of %d bytes is over the remote maximum message size of %d bytes",
                payload.size(), send_limit_),
        {ErrMessageTooLarge()}));
  }
  Outgoing header = ChannelOutgoing(channel, ppid);
  header.channel = channel.shared_from_this();
  // RFC 8831 §6.6: an empty message goes as one zero byte under its own PPID.
  static constexpr uint8_t kEmpty[1] = {0};
  return Submit(std::move(header), payload.empty() ? std::span<const uint8_t>(kEmpty) : payload);
}

Result<void> AssociationCore::Submit(Outgoing header, std::span<const uint8_t> bytes) {
  std::lock_guard lock(send_mu_);
  if (queue_.empty()) {
    std::optional<Error> error;
    switch (TrySend(header, bytes, &error)) {
      case SendOutcome::kSent:
        return {};
      case SendOutcome::kFailed:
        return Fail(*error);
      case SendOutcome::kWouldBlock:
        break;
    }
  }
  const size_t queue_limit = std::max(kMinQueueBytes, 2 * send_limit_);
  if (header.channel && queued_bytes_ + bytes.size() > queue_limit) {
    return Fail(Error::Wrap(Sprintf("sctp: send queue full (%d bytes waiting)", queued_bytes_),
                            {ErrSendQueueFull()}));
  }
  header.bytes.assign(bytes.begin(), bytes.end());
  queued_bytes_ += bytes.size();
  ++queued_per_stream_[header.stream];
  if (header.channel) header.channel->buffered_.fetch_add(bytes.size());
  queue_.push_back(std::move(header));
  queue_waiting_.store(true);
  return {};
}

AssociationCore::SendOutcome AssociationCore::TrySend(const Outgoing& header,
                                                      std::span<const uint8_t> bytes,
                                                      std::optional<Error>* error) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = header.stream;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (header.ordered ? 0 : SCTP_UNORDERED);
  spa.sendv_sndinfo.snd_ppid = htonl(header.ppid);
  if (header.pr_policy != 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = header.pr_policy;
    spa.sendv_prinfo.pr_value = header.pr_value;
  }
  std::shared_lock io(io_mu_);
  if (sock_ == nullptr) {
    *error = Error::Wrap("sctp: association is not running", {ErrChannelNotOpen()});
    return SendOutcome::kFailed;
  }
  if (usrsctp_sendv(sock_, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA,
                    0) >= 0) {
    return SendOutcome::kSent;
  }
  const int err = errno;
  if (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS) return SendOutcome::kWouldBlock;
  *error = ErrnoError(Sprintf("send on stream %d", header.stream), err);
  return SendOutcome::kFailed;
}

void AssociationCore::DrainSendQueue() {
  std::vector<std::shared_ptr<DataChannel>> low;
  std::vector<std::pair<std::shared_ptr<DataChannel>, Error>> failed;
  bool stream_emptied = false;
  {
    std::lock_guard lock(send_mu_);
    while (!queue_.empty()) {
      Outgoing& front = queue_.front();
      std::optional<Error> error;
      const SendOutcome outcome = TrySend(front, front.bytes, &error);
      if (outcome == SendOutcome::kWouldBlock) break;
      const size_t size = front.bytes.size();
      queued_bytes_ -= size;
      if (--queued_per_stream_[front.stream] == 0) {
        queued_per_stream_.erase(front.stream);
        stream_emptied = true;
      }
      if (front.channel) {
        const size_t before = front.channel->buffered_.fetch_sub(size);
        const size_t threshold = front.channel->low_threshold_.load();
        if (before > threshold && before - size <= threshold) low.push_back(front.channel);
        if (outcome == SendOutcome::kFailed) failed.emplace_back(front.channel, *error);
      }
      queue_.pop_front();
    }
    queue_waiting_.store(!queue_.empty());
  }
  for (auto& channel : low)
    PostToChannel(channel, [channel] { channel->DeliverBufferedAmountLow(); });
  for (auto& [channel, error] : failed) {
    log::Printf("[SCTP] dropped a queued message on stream %d: %v", channel->id(), error);
    PostToChannel(channel, [channel, error] { channel->DeliverError(error); });
  }
  if (stream_emptied) FlushResets();
}

void AssociationCore::CloseChannel(uint16_t id, const DataChannel* channel) {
  std::shared_ptr<DataChannel> closed_now;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.get() != channel) return;
    const DataChannelState state = it->second->state();
    if (state == DataChannelState::kClosing || state == DataChannelState::kClosed) return;
    if (state_ != AssociationState::kConnected) {
      // Nothing went on the wire for it yet.
      closed_now = it->second;
      channels_.erase(it);
    } else {
      it->second->SetState(DataChannelState::kClosing);
      resets_[id];
      reset_queue_.insert(id);
    }
  }
  if (closed_now) {
    PostChannelClosed(closed_now);
    return;
  }
  FlushResets();
}

void AssociationCore::FlushResets() {
  std::vector<uint16_t> batch;
  {
    std::lock_guard send_lock(send_mu_);
    std::lock_guard lock(mu_);
    for (uint16_t id : reset_queue_) {
      // A reset goes after the messages already queued for the stream.
      if (!queued_per_stream_.contains(id)) batch.push_back(id);
    }
  }
  if (batch.empty()) return;
  std::vector<uint8_t> request(sizeof(struct sctp_reset_streams) + batch.size() * sizeof(uint16_t));
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(request.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = static_cast<uint16_t>(batch.size());
  std::memcpy(request.data() + sizeof(struct sctp_reset_streams), batch.data(),
              batch.size() * sizeof(uint16_t));
  int rc;
  int err = 0;
  {
    std::shared_lock io(io_mu_);
    if (sock_ == nullptr) return;
    rc = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                            static_cast<socklen_t>(request.size()));
    if (rc != 0) err = errno;
  }
  if (rc != 0 && (err == EAGAIN || err == EBUSY || err == EALREADY || err == EINPROGRESS)) {
    return;  // one request at a time: retried when the outstanding one completes
  }
  std::vector<std::shared_ptr<DataChannel>> given_up;
  {
    std::lock_guard lock(mu_);
    for (uint16_t id : batch) {
      reset_queue_.erase(id);
      StreamReset& r = resets_[id];
      ++r.attempts;
      if (rc == 0) {
        r.outgoing_requested = true;
        continue;
      }
      // The stream cannot be reset: close the channel on our side anyway.
      r.outgoing_done = true;
      if (auto it = channels_.find(id); it != channels_.end()) {
        given_up.push_back(it->second);
        channels_.erase(it);
      }
      if (r.incoming_done) resets_.erase(id);
    }
  }
  if (rc != 0) log::Printf("[SCTP] stream reset failed: %s", std::string_view(std::strerror(err)));
  for (auto& channel : given_up) PostChannelClosed(channel);
}

void AssociationCore::PostCallback(std::function<void()> callback) {
  executor_.Post([self = shared_from_this(), callback = std::move(callback)] {
    if (!self->closed_.load()) callback();
  });
}

void AssociationCore::PostToChannel(const std::shared_ptr<DataChannel>& channel,
                                    std::function<void()> callback) {
  channel->executor_.Post([self = shared_from_this(), callback = std::move(callback)] {
    if (!self->closed_.load()) callback();
  });
}

std::vector<std::shared_ptr<DataChannel>> AssociationCore::LiveChannels() const {
  std::vector<std::shared_ptr<DataChannel>> out;
  std::lock_guard lock(mu_);
  for (const auto& weak : all_channels_) {
    if (auto channel = weak.lock()) out.push_back(std::move(channel));
  }
  return out;
}

std::shared_ptr<DataChannel> AssociationCore::MakeChannelLocked(DataChannel::Params params) {
  params.max_message_size = send_limit_;
  auto channel = std::make_shared<DataChannel>(std::move(params), weak_from_this());
  std::erase_if(all_channels_, [](const std::weak_ptr<DataChannel>& c) { return c.expired(); });
  all_channels_.push_back(channel);
  return channel;
}

void AssociationCore::PostState(AssociationState state) {
  PostCallback([this, state] {
    std::function<void(AssociationState)> handler;
    {
      std::lock_guard lock(mu_);
      handler = on_state_;
    }
    if (handler) handler(state);
  });
}

void AssociationCore::PostChannelClosed(const std::shared_ptr<DataChannel>& channel) {
  channel->SetState(DataChannelState::kClosed);
  {
    std::lock_guard lock(send_mu_);
    // Whatever still waits for a closed channel is not going anywhere.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->channel == channel) {
        queued_bytes_ -= it->bytes.size();
        if (--queued_per_stream_[it->stream] == 0) queued_per_stream_.erase(it->stream);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    channel->buffered_.store(0);
  }
  // When the association closes first, the close event is not delivered, but
  // the handlers (which often hold the channel) still have to go.
  const bool posted = channel->executor_.Post([self = shared_from_this(), channel] {
    if (self->closed_.load()) {
      channel->ClearHandlers();
    } else {
      channel->DeliverClose();
    }
  });
  if (!posted) channel->ClearHandlers();
}

std::shared_ptr<DataChannel> AssociationCore::FindChannel(uint16_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void AssociationCore::OnOutgoingPacket(std::span<const uint8_t> packet) { lower_.Send(packet); }

void AssociationCore::OnSocketEvent() {
  if (upcalls_ignored_for_test_.load()) return;
  SchedulePump();
}

void AssociationCore::SchedulePump() {
  if (pump_posted_.exchange(true)) return;
  executor_.Post([self = shared_from_this()] { self->Pump(); });
}

void AssociationCore::Close() {
  if (closed_.exchange(true)) return;
  struct socket* sock = nullptr;
  std::unique_ptr<UsrsctpRegistration> registration;
  {
    std::unique_lock io(io_mu_);
    sock = std::exchange(sock_, nullptr);
    registration = std::move(registration_);
  }
  // With SO_LINGER 0 this sends an ABORT, through the still-registered
  // address, and frees the socket at once.
  if (sock != nullptr) usrsctp_close(sock);
  registration.reset();  // no conn_output or upcall reaches us after this
  executor_.Close();
  std::vector<std::weak_ptr<DataChannel>> all_channels;
  {
    std::lock_guard lock(mu_);
    all_channels.swap(all_channels_);
  }
  // Tasks still queued see closed_ and skip; a running handler is waited for
  // (unless it is the caller).
  for (const auto& weak : all_channels) {
    if (auto channel = weak.lock()) channel->executor_.Close();
  }
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  std::function<void(AssociationState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
    on_state.swap(on_state_);
    on_channel.swap(on_channel_);
    early_packets_.clear();
    resets_.clear();
    reset_queue_.clear();
    state_ = AssociationState::kClosed;
  }
  std::deque<Outgoing> queue;
  {
    std::lock_guard lock(send_mu_);
    queue.swap(queue_);
    queued_bytes_ = 0;
    queued_per_stream_.clear();
    for (auto& out : queue) {
      if (out.channel) out.channel->buffered_.store(0);
    }
  }
  for (auto& [id, channel] : channels) {
    channel->SetState(DataChannelState::kClosed);
    channel->ClearHandlers();
  }
}

}  // namespace qv::rtc::sctp
