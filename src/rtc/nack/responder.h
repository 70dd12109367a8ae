// The NACK responder: keeps a PacketHistory per outgoing SSRC and answers a
// peer's generic NACK with the packets to send again.
//
// A NACK is the peer's word, so what it can make us send is bounded three
// ways: a packet resent less than one RTT ago is not sent again (its repair
// is still in flight), one NACK resends at most `max_burst` packets, and
// every resend must pass the retransmission budget, which may refuse. Once the
// budget refuses, the rest of that NACK is refused too, so repairs go out in
// the order asked and a flood cannot pick its way around the budget with
// smaller packets.
//
// Padding-only packets are not kept with the media: padding runs on in the
// media's sequence numbers, so a lost one is a hole that holds the receiver's
// next frame until it is resent, but at padding's packet rates (thousands a
// second) it would push the media out of the history. The responder keeps
// their sequence numbers, RTP timestamps and send times apart
// (`padding_capacity` of them, for the history's max_age) and answers a NACK
// for one with the stream's last padding packet given the lost one's number
// and timestamp and cut to its header and one padding octet: padding carries
// nothing but its length; with the number and timestamp the pacer recognises
// the repair (it knows a packet by both) and sends it first, and a
// full-sized repair would spend the congested link on a packet whose only
// use is its number.
//
// A hole the peer asked for is followed until feedback shows it filled
// (`OpenHoles`); while the oldest one lies `hole_reach` numbers behind the
// newest sent, `PaddingHeldBy` tells the padding source to wait: a receiver
// without picture ids forgets the padding past a hole about a hundred
// numbers on, and padding would spend that reach on nothing.
//
// Thread-safe: the send path (OnPacketSent) and the receive path (OnNack)
// may run on different threads. The budget hook is called without the
// responder's lock held, on the thread that called OnNack.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtc/nack/open_holes.h"
#include "rtc/nack/packet_history.h"

namespace qv::rtc::nack {

// Asked once per packet about to be resent, with its size in bytes; false
// refuses it. It charges the bytes itself when it says yes.
using BudgetHook = std::function<bool(size_t bytes)>;

struct ResponderOptions {
  HistoryOptions history;
  // Padding sequence numbers remembered per stream: more than a second of
  // padding at its 10 Mb/s ceiling (packets of an MTU).
  size_t padding_capacity = 4096;
  // Packets one NACK may cause to be resent.
  size_t max_burst = 64;
  // Outgoing SSRCs with a history (media and any later ones); our own
  // streams, but a bound all the same.
  size_t max_ssrcs = 16;
  // Empty: no budget, every repair passes.
  BudgetHook budget;
  // How far (in sequence numbers) padding may carry a stream past the oldest
  // hole its receiver still waits on. The receivers we serve drop the
  // padding after a hole once about a hundred newer numbers arrived; this
  // leaves the media, which must go on, the rest of that reach.
  uint16_t hole_reach = 64;
  // How far behind the newest number a NACK may ask and its repair still
  // arrive while the receiver holds the padding past the hole (it lets go
  // about 128 numbers on): one asking further back needs a keyframe.
  uint16_t join_reach = 112;
};

struct ResponderStats {
  uint64_t nacks_received = 0;     // OnNack calls
  uint64_t packets_requested = 0;  // distinct sequence numbers asked for
  uint64_t packets_resent = 0;
  uint64_t refused_by_budget = 0;
  uint64_t missing = 0;            // not (or no longer) in the history
  uint64_t resent_within_rtt = 0;  // skipped: already resent less than an RTT ago
  uint64_t over_burst = 0;         // skipped: past max_burst in one NACK
  uint64_t padding_held = 0;       // PaddingHeldBy answers that held padding back
  uint64_t too_late_to_join = 0;   // TooLateToJoin answers that were true
};

class Responder {
 public:
  // Until SetRtt, a typical wide-area round trip.
  static constexpr std::chrono::milliseconds kDefaultRtt{100};
  // How far back the round trips are taken into the guard against resending
  // a repair still in flight.
  static constexpr std::chrono::seconds kRttWindow{5};
  static constexpr size_t kMaxRttSamples = 256;

  explicit Responder(ResponderOptions options = {});

  // Records an RTP packet as sent; its SSRC and sequence number are read
  // from the bytes.
  Result<void> OnPacketSent(std::span<const uint8_t> packet, Timestamp sent_at);
  // The packet (first sending or repair) left a pacer that OnPacketSent saw
  // it enter: its age in the history counts from `at`. A packet the
  // responder does not hold is ignored. `transport` is its transport-wide
  // number, by which feedback tells that a repair arrived; nullopt when it
  // has none (a repair then closes its hole as it leaves).
  void OnPacketLeft(std::span<const uint8_t> packet, Timestamp at,
                    std::optional<uint16_t> transport = std::nullopt);
  // Whether a hole is open on any stream: until then the departures need
  // not be read for their transport-wide numbers.
  bool HasOpenHoles() const { return open_holes_.load(std::memory_order_relaxed) > 0; }
  // Transport-wide numbers the peer's feedback reported received.
  void OnTransportReceived(std::span<const uint16_t> transport);
  // Whether a NACK of `seqs` on `ssrc` asks for a number `join_reach` or
  // more behind the newest sent (resent or not): the receiver will not join
  // the frames after it, and only a keyframe ends its wait. A number sent
  // no later than when an earlier answer was true does not count: the
  // keyframe asked for then replaces its frame, and the NACKs of one burst
  // of losses ask for one keyframe, not one each (the keyframe limiter
  // would take those for a storm and hold the next keyframe back).
  bool TooLateToJoin(uint32_t ssrc, std::span<const uint16_t> seqs);
  // How far the newest number sent on `ssrc` lies past the oldest open hole
  // when that is `hole_reach` or more (padding must wait), else nullopt.
  std::optional<uint16_t> PaddingHeldBy(uint32_t ssrc, Timestamp now);

  // The packets to send again for a NACK of `seqs` on media SSRC `ssrc`, in
  // the order asked; repeats in `seqs` count once.
  std::vector<std::vector<uint8_t>> OnNack(uint32_t ssrc, std::span<const uint16_t> seqs,
                                           Timestamp now);

  // A round trip measured at `at`. The guard against resending a repair
  // still in flight is the smallest of those measured in the last
  // kRttWindow: a peer asks again only once its own round trip has passed
  // since it last asked, so a NACK that comes later than the path's fastest
  // round trip after the resend means the repair was lost. A guard taken
  // from one slow sample (a queue, a busy receiver) would refuse that NACK,
  // and the repair would come a whole round trip later, too late for the
  // frames waiting on it; the other error costs one duplicate packet.
  void SetRtt(std::chrono::microseconds rtt, Timestamp at);
  // Drops the history of a stream that stopped sending.
  void RemoveSsrc(uint32_t ssrc);

  ResponderStats stats() const;

 private:
  struct Candidate {
    uint16_t seq;
    std::vector<uint8_t> bytes;
    std::optional<Timestamp> previous_resent_at;
  };

  // One stream's padding: sequence numbers with their send and resend
  // times, indexed by sequence number, and the last padding packet sent.
  struct PaddingLog {
    struct Entry {
      bool used = false;
      uint16_t seq = 0;
      uint32_t rtp_timestamp = 0;
      Timestamp sent_at{};
      std::optional<Timestamp> resent_at;
    };
    std::vector<Entry> entries;
    std::vector<uint8_t> last;
    // The entry for `seq` sent no longer than max_age before `now`.
    Entry* Find(uint16_t seq, Timestamp now, std::chrono::milliseconds max_age);
  };
  struct Stream {
    PacketHistory history;
    PaddingLog padding{};
    OpenHoles holes{};
    std::optional<uint16_t> newest{};  // the newest number OnPacketSent saw
    // The newest number sent when a NACK last turned out too late to join:
    // the keyframe asked for then replaces every frame up to it.
    std::optional<uint16_t> keyframe_covers{};
  };

  // The stored packet or padding entry's resend time for `seq`; null when
  // neither has it.
  std::optional<Timestamp>* ResentAtLocked(Stream& stream, uint16_t seq, Timestamp now);
  // Keeps open_holes_ equal to the holes of every stream.
  void CountHolesLocked();
  // The in-flight guard at `now`, dropping samples older than the window.
  std::chrono::microseconds RttGuardLocked(Timestamp now);

  const ResponderOptions options_;
  mutable std::mutex mu_;
  std::map<uint32_t, Stream> histories_;  // guarded by mu_
  struct RttSample {
    Timestamp at;
    std::chrono::microseconds rtt;
  };
  // Guarded by mu_: samples in the window whose round trip is below every
  // later one's, oldest (and smallest) first.
  std::deque<RttSample> rtt_samples_;
  ResponderStats stats_;               // guarded by mu_
  std::atomic<size_t> open_holes_{0};  // written under mu_, read without it
  bool departures_told_ = false;       // guarded by mu_; OnPacketLeft was called
  std::bitset<65536> seen_;            // guarded by mu_; scratch for repeats within one NACK
};

}  // namespace qv::rtc::nack
