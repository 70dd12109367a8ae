// The agent's liveness (see README "Liveness"): consent checks on the selected
// pair, the kernel's last-receive time of its socket as evidence of life,
// and the state reported from both. Loop thread.
#include <linux/sockios.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <limits>
#include <string>

#include "core/format.h"
#include "core/log.h"
#include "rtc/ice/agent_impl.h"

namespace qv::rtc::ice {

void Agent::Impl::ConsentTick() {
  SendConsent();
  consent_timer_->Reset(consent_every_);
}

void Agent::Impl::JudgeTick() {
  ReadSocketStamp();
  Reevaluate();
  // Reevaluate's callback may have closed us; Teardown then stopped the timer.
  if (!closed_.load()) judge_timer_->Reset(judge_every_);
}

// libnice consumes every STUN message on the pair, the answers to our consent
// checks included (they match none of its transactions), and it has no event
// for them. The kernel still knows when the socket last delivered a datagram:
// a check answered, the peer's own checks, data. That time is the pair's
// evidence of life.
void Agent::Impl::WatchSelectedSocket() {
  ReleaseWatchedSocket();
  // NULL for a relayed pair: its traffic then shows only as data.
  watched_ = nice_agent_get_selected_socket(agent_, stream_, kComponent);
  last_stamp_ = {};
  int fd = -1;
  ino_t inode = 0;
  if (watched_ != nullptr) {
    fd = g_socket_get_fd(watched_);
    SizeSocketBuffers(fd);
    struct stat st {};
    if (fstat(fd, &st) == 0) inode = st.st_ino;
    log::Printf("[ICE] agent: selected socket buffers receive=%d send=%d",
                SocketOption(fd, SO_RCVBUF), SocketOption(fd, SO_SNDBUF));
  }
  {
    std::lock_guard lock(mu_);
    selected_fd_ = inode != 0 ? fd : -1;
    selected_inode_ = inode;
  }
  // The first query switches timestamping on for the socket.
  ReadSocketStamp();
}

void Agent::Impl::ReleaseWatchedSocket() {
  if (watched_ != nullptr) {
    g_object_unref(watched_);
    watched_ = nullptr;
  }
  std::lock_guard lock(mu_);
  selected_fd_ = -1;
  selected_inode_ = 0;
}

void Agent::Impl::ReadSocketStamp() {
  if (watched_ == nullptr) return;
  timespec ts{};
  if (ioctl(g_socket_get_fd(watched_), SIOCGSTAMPNS, &ts) != 0) return;
  const auto stamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  if (stamp <= last_stamp_) return;
  last_stamp_ = stamp;
  const auto age = std::chrono::system_clock::now() - stamp;
  const auto now = clock_.Monotonic();
  liveness_.Alive(age > std::chrono::system_clock::duration::zero()
                      ? now - std::chrono::duration_cast<qv::Clock::MonoTime::duration>(age)
                      : now);
}

void Agent::Impl::SendConsent() {
  if (closed_.load() || !have_pair_ || !Connected() || consent_lost_) return;
  Credentials local;
  Credentials remote;
  {
    std::lock_guard lock(mu_);
    local = local_;
    remote = remote_;
  }
  if (remote.ufrag.empty()) return;
  TransactionId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return;
  gboolean controlling = FALSE;
  g_object_get(agent_, "controlling-mode", &controlling, nullptr);
  // The tie-breaker that can never win a conflict: a consent check must not
  // make the peer switch roles (RFC 8445 section 7.3.1.1).
  const uint64_t tie_breaker = controlling ? 0 : std::numeric_limits<uint64_t>::max();
  const auto request = BuildBindingRequest(id, remote.ufrag + ":" + local.ufrag, remote.pwd,
                                           local_priority_, controlling, tie_breaker);
  liveness_.Sent(id, clock_.Monotonic());
  last_check_real_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  consent_sent_++;
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(request.size()),
                  reinterpret_cast<const gchar*>(request.data()));
}

void Agent::Impl::Reevaluate() {
  if (closed_.load()) return;
  if (nice_ready_ && base_ == ConnectionState::kConnected && remote_end_ && local_gathering_done_) {
    base_ = ConnectionState::kCompleted;
  }
  ConnectionState next = base_;
  if (Connected() && have_pair_) {
    switch (liveness_.Judge(clock_.Monotonic())) {
      case Liveness::Verdict::kAlive:
        break;
      case Liveness::Verdict::kDisconnected:
        next = ConnectionState::kDisconnected;
        break;
      case Liveness::Verdict::kFailed:
        // RFC 7675: consent expired; stop sending until a restart.
        if (!consent_lost_) log::Print("[ICE] agent: consent expired on the selected pair");
        consent_lost_ = true;
        break;
    }
  }
  if (consent_lost_) next = ConnectionState::kFailed;
  consent_gone_.store(consent_lost_);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (reported_ != ConnectionState::kClosed && reported_ != next) {
      reported_ = next;
      changed = true;
    }
  }
  if (changed) {
    // A check as soon as the pair is up gives the round trip that the DTLS
    // handshake's first retransmission is timed by.
    if ((next == ConnectionState::kConnected || next == ConnectionState::kCompleted) &&
        last_check_real_ns_.load() == 0) {
      SendConsent();
    }
    log::Printf("[ICE] agent: connection state %s", std::string(ConnectionStateText(next)));
    if (callbacks_.on_connection_state && !closed_.load()) callbacks_.on_connection_state(next);
  }
}

}  // namespace qv::rtc::ice
