// libFuzzer entry point for SCTP packets into the host's association. For
// each input, a host association comes up against a real usrsctp peer over
// an in-memory pair, the peer opens a channel, and then the peer is cut off:
// from there the input plays the peer. It lists chunks; the harness writes
// the common header (ports, the association's verification tag, CRC32c)
// and turns the TSNs and stream-reset sequence numbers of the chunks it
// knows into offsets from where the association stands, so the fuzzer's
// effort goes into the chunks themselves: data and its reassembly, stream
// resets, partial delivery, notifications and the over-size path (the host
// takes messages of at most kLocalMax bytes here).
//
// Input: records of [type][flags][n][n value bytes]; type 0xff ends a
// packet. A message the host hands to a channel is never over its limit.
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/association_core.h"
#include "rtc/sctp/testing_pair.h"
#include "rtc/sctp/usrsctp_runtime.h"
#include "rtc/transport/memory_pair.h"

namespace qv::rtc::sctp {

namespace fuzz {

inline constexpr size_t kLocalMax = 1024;
inline constexpr size_t kMaxPacket = 1400;

inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Adds the base to the offset the input wrote at `p`.
inline void Rebase(uint8_t* p, uint32_t base) {
  Put32(p, base + Get32(std::span<const uint8_t>(p, 4), 0));
}

// Where the association stands, learnt from the packets of the set-up.
struct Bases {
  uint32_t tag_to_host = 0;    // the verification tag the peer writes
  uint32_t peer_next_tsn = 0;  // the next TSN of the peer's DATA
  uint32_t peer_first = 0;     // the peer's initial TSN: its reset requests count from it
  uint32_t host_first = 0;     // the host's initial TSN: its requests and its DATA
  bool peer_init = false;
  bool host_init = false;
  bool tag = false;
};

// Reads the chunks of one set-up packet.
inline void Learn(std::span<const uint8_t> p, bool from_peer, Bases& b) {
  if (p.size() < 12) return;
  if (from_peer && Get32(p, 4) != 0) {
    b.tag_to_host = Get32(p, 4);
    b.tag = true;
  }
  for (size_t at = 12; at + 4 <= p.size();) {
    const uint8_t type = p[at];
    const size_t len = (size_t{p[at + 2]} << 8) | p[at + 3];
    if (len < 4 || at + len > p.size()) break;
    if ((type == 1 || type == 2) && len >= 20) {  // INIT, INIT ACK: initial TSN
      const uint32_t first = Get32(p, at + 16);
      if (from_peer) {
        b.peer_first = first;
        b.peer_next_tsn = b.peer_init ? b.peer_next_tsn : first;
        b.peer_init = true;
      } else {
        b.host_first = first;
        b.host_init = true;
      }
    }
    if (type == 0 && from_peer && len >= 16) {  // DATA
      const uint32_t tsn = Get32(p, at + 4);
      if (static_cast<int32_t>(tsn + 1 - b.peer_next_tsn) > 0) b.peer_next_tsn = tsn + 1;
    }
    at += (len + 3) & ~size_t{3};
  }
}

// The offsets of a RE-CONFIG chunk's parameters made absolute.
inline void RebaseReconfig(uint8_t* value, size_t n, const Bases& b) {
  for (size_t at = 0; at + 8 <= n;) {
    const uint16_t type = static_cast<uint16_t>((value[at] << 8) | value[at + 1]);
    size_t len = (size_t{value[at + 2]} << 8) | value[at + 3];
    if (len < 8 || at + len > n) break;
    uint8_t* p = value + at + 4;
    switch (type) {
      case 13:  // outgoing SSN reset request
        Rebase(p, b.peer_first);
        if (len >= 16) {
          Rebase(p + 4, b.host_first);
          Rebase(p + 8, b.peer_next_tsn - 1);
        }
        break;
      case 14:  // incoming SSN reset request
      case 15:  // SSN/TSN reset request
      case 17:  // add outgoing streams
      case 18:  // add incoming streams
        Rebase(p, b.peer_first);
        break;
      case 16:  // response
        Rebase(p, b.host_first);
        if (len >= 20) {
          Rebase(p + 8, b.peer_next_tsn);
          Rebase(p + 12, b.host_first);
        }
        break;
      default:
        break;
    }
    at += (len + 3) & ~size_t{3};
  }
}

// One chunk appended to `packet` with its length, padding and rebased
// fields.
inline void AddChunk(std::vector<uint8_t>& packet, uint8_t type, uint8_t flags,
                     std::span<const uint8_t> value, const Bases& b) {
  const size_t at = packet.size();
  const size_t len = 4 + value.size();
  packet.insert(packet.end(),
                {type, flags, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  packet.insert(packet.end(), value.begin(), value.end());
  packet.resize(at + ((len + 3) & ~size_t{3}), 0);
  uint8_t* v = packet.data() + at + 4;
  const size_t n = value.size();
  switch (type) {
    case 0:   // DATA
    case 64:  // I-DATA
      if (n >= 4) Rebase(v, b.peer_next_tsn);
      break;
    case 3:  // SACK
    case 7:  // SHUTDOWN
      if (n >= 4) Rebase(v, b.host_first - 1);
      break;
    case 192:  // FORWARD TSN
    case 194:  // I-FORWARD TSN
      if (n >= 4) Rebase(v, b.peer_next_tsn - 1);
      break;
    case 130:  // RE-CONFIG
      RebaseReconfig(v, n, b);
      break;
    default:
      break;
  }
}

// Header and checksum for a packet to the host.
inline void Seal(std::vector<uint8_t>& packet, const Bases& b) {
  packet[0] = 5000 >> 8;
  packet[1] = 5000 & 0xff;
  packet[2] = 5000 >> 8;
  packet[3] = 5000 & 0xff;
  Put32(packet.data() + 4, b.tag_to_host);
  std::memset(packet.data() + 8, 0, 4);
  const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

// Keeps usrsctp running between inputs, so that each does not pay for its
// start and finish, and keeps the association's log lines out of the
// fuzzer's output.
class Idle final : public UsrsctpClient {
 public:
  void OnOutgoingPacket(std::span<const uint8_t>) override {}
  void OnSocketEvent() override {}
};

inline void KeepUsrsctp() {
  static const auto idle = std::make_shared<Idle>();
  // Never released: letting go at exit would finish usrsctp, which restarts
  // its timer thread when a socket lingers, racing the leak check.
  static UsrsctpRegistration* const registration =
      UsrsctpRegistration::Acquire(idle).value().release();
  static const bool quiet = [] {
    log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)registration;
  (void)quiet;
}

// What the host's channels were handed.
struct Received {
  size_t messages = 0;
  size_t largest = 0;
  size_t errors = 0;  // channels failed, e.g. by a message over the limit
};

// What one input made of the host.
struct Outcome {
  Received received;
  size_t channels = 0;  // announced, the peer's own included
  AssociationState state = AssociationState::kConnecting;
};

// The host and its peer over an in-memory pair; the set-up's packets teach
// `bases`, and once `cut` is set nothing passes between them.
struct Setup {
  Setup() {
    auto [a, b] = MakeMemoryPair();
    end_host = std::move(a);
    end_peer = std::move(b);
    end_peer->SetDropFilter([this](std::span<const uint8_t> p) { return Pass(p, true); });
    end_host->SetDropFilter([this](std::span<const uint8_t> p) { return Pass(p, false); });
    host = std::make_unique<Association>(AssociationConfig{
        .lower = *end_host, .local_max_message_size = kLocalMax, .dtls_client = false});
    peer =
        std::make_unique<Association>(AssociationConfig{.lower = *end_peer, .dtls_client = true});
    host->OnStateChange([this](AssociationState s) { host_state.Update([s](auto& v) { v = s; }); });
    peer->OnStateChange([this](AssociationState s) { peer_state.Update([s](auto& v) { v = s; }); });
    host->OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
      channel->OnMessage([this](Message m) {
        received.Update([&](Received& v) {
          ++v.messages;
          v.largest = std::max(v.largest, m.bytes.size());
        });
      });
      channel->OnError([this](Error) { received.Update([](Received& v) { ++v.errors; }); });
      announced.Update([&](auto& v) { v.push_back(std::move(channel)); });
    });
    Association* h = host.get();
    Association* q = peer.get();
    end_host->SetReceiver([h](std::span<const uint8_t> p) { h->HandlePacket(p); });
    end_peer->SetReceiver([q](std::span<const uint8_t> p) { q->HandlePacket(p); });
  }
  ~Setup() {
    // The endpoints first: their delivery threads call into the associations.
    end_host->Close();
    end_peer->Close();
    host.reset();
    peer.reset();
  }

  // Brings the association up and has the peer open a channel.
  bool Up() {
    auto connected = [](AssociationState& s) { return s == AssociationState::kConnected; };
    if (!host->Start() || !peer->Start() || !host_state.WaitFor(connected) ||
        !peer_state.WaitFor(connected) || !peer->CreateDataChannel("fuzz")) {
      return false;
    }
    return announced.WaitFor([](auto& v) { return !v.empty(); });
  }

  // Cuts the peer off and tells where the association stands.
  Bases Cut() {
    std::lock_guard lock(mu);
    cut = true;
    if (!bases.tag || !bases.peer_init || !bases.host_init) std::abort();
    return bases;
  }

  bool Pass(std::span<const uint8_t> p, bool from_peer) {
    std::lock_guard lock(mu);
    if (!cut) Learn(p, from_peer, bases);
    return cut;
  }

  std::unique_ptr<MemoryEndpoint> end_host;
  std::unique_ptr<MemoryEndpoint> end_peer;
  std::unique_ptr<Association> host;
  std::unique_ptr<Association> peer;
  testing::Watched<AssociationState> host_state;
  testing::Watched<AssociationState> peer_state;
  testing::Watched<std::vector<std::shared_ptr<DataChannel>>> announced;
  testing::Watched<Received> received;
  std::mutex mu;
  Bases bases;       // guarded by mu
  bool cut = false;  // guarded by mu
};

inline Outcome RunAssociation(const uint8_t* data, size_t size) {
  Setup setup;
  if (!setup.Up()) std::abort();
  const Bases bases = setup.Cut();
  Association& host = *setup.host;

  std::vector<uint8_t> packet(12, 0);
  auto send = [&] {
    if (packet.size() > 12) {
      Seal(packet, bases);
      host.HandlePacket(packet);
    }
    packet.assign(12, 0);
  };
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t type = data[at];
    const uint8_t flags = data[at + 1];
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    const std::span<const uint8_t> value(data + at + 3, n);
    at += 3 + n;
    if (type == 0xff) {
      send();
      continue;
    }
    if (packet.size() + 4 + n + 3 > kMaxPacket) send();
    AddChunk(packet, type, flags, value, bases);
  }
  send();
  if (!AssociationTestPeer::Drain(host, std::chrono::seconds(10))) std::abort();
  return Outcome{.received = setup.received.Get(),
                 .channels = setup.announced.Get().size(),
                 .state = host.state()};
}

inline int FuzzAssociation(const uint8_t* data, size_t size) {
  if (RunAssociation(data, size).received.largest > kLocalMax) std::abort();
  return 0;
}

}  // namespace fuzz
}  // namespace qv::rtc::sctp

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the fuzzer keeps usrsctp up and the log quiet: the table test
  // shares its process with tests of the runtime's reference count.
  qv::rtc::sctp::fuzz::KeepUsrsctp();
  return qv::rtc::sctp::fuzz::FuzzAssociation(data, size);
}
#endif
