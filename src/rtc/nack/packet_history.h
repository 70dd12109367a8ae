// The sender's memory of what it recently put on the wire, for answering
// generic NACKs (RFC 4585 §6.2.1) with the identical packet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::rtc::nack {

using Timestamp = std::chrono::steady_clock::time_point;

// The sequence number (bytes 2-3) and SSRC (bytes 8-11) of an RTP packet;
// nullopt when the bytes cannot be an RTP packet (short, or not version 2).
std::optional<uint16_t> RtpSequenceNumber(std::span<const uint8_t> packet);
std::optional<uint32_t> RtpSsrc(std::span<const uint8_t> packet);
// The RTP timestamp (bytes 4-7) of bytes RtpSequenceNumber accepts.
uint32_t RtpTimestamp(std::span<const uint8_t> packet);

// True when the bytes are an RTP packet that carries padding and no payload.
bool RtpPaddingOnly(std::span<const uint8_t> packet);

// The smallest padding-only packet with the header of `padding` (a packet
// RtpPaddingOnly accepts): the same fixed header, CSRCs and header
// extensions, the extension block cut after its last element (whole words),
// and one padding octet. What fills a lost padding packet's place in the
// sequence is its number; its length only costs the link.
std::vector<uint8_t> ShortestPadding(std::span<const uint8_t> padding);

// True when sequence number a is after b, across the 16-bit wrap (RFC 1982).
inline bool SeqNewer(uint16_t a, uint16_t b) { return a != b && uint16_t(a - b) < 0x8000; }

struct StoredPacket {
  std::vector<uint8_t> bytes;
  uint16_t seq = 0;
  Timestamp sent_at{};
  std::optional<Timestamp> resent_at;  // the last retransmission
};

struct HistoryOptions {
  // How many sequence numbers back from the newest a packet is kept.
  size_t capacity = 512;
  // How long, measured back from the newest packet's send time, a packet is
  // kept; zero keeps packets by count alone. A repair that arrives after a
  // second is a frozen frame the receiver has already asked a keyframe for.
  // The send time is when the packet left the pacer once that is reported
  // (MarkLeft), else when it was stored.
  std::chrono::milliseconds max_age{1000};
};

// One SSRC's ring of sent packets, keyed by sequence number. Not
// thread-safe: its owner serialises calls.
class PacketHistory {
 public:
  static constexpr size_t kMaxCapacity = 32768;  // half the sequence space

  // A capacity of zero is taken as one, above kMaxCapacity as kMaxCapacity.
  explicit PacketHistory(HistoryOptions options = {});

  // Stores a copy of `packet` as sequence number `seq`. A packet more than
  // `capacity` behind the newest is not stored; a jump ahead forgets the
  // sequence numbers it skipped.
  void Put(std::span<const uint8_t> packet, uint16_t seq, Timestamp sent_at);

  // The packet with this sequence number left for the wire at `at` (it was
  // stored when it entered a pacer's queue): its age counts from then, so a
  // packet that waited in the queue is still there when the NACK for its
  // loss on the way comes back. No effect for a packet not stored.
  void MarkLeft(uint16_t seq, Timestamp at);

  // The stored packet with this sequence number, or nullptr when it was
  // never stored, has been overwritten, or is older than max_age. The pointer
  // is valid until the next Put.
  StoredPacket* Get(uint16_t seq);
  const StoredPacket* Get(uint16_t seq) const;

  // Packets Get would return.
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    bool used = false;
    StoredPacket packet;
  };

  size_t capacity_;
  std::chrono::milliseconds max_age_;
  std::vector<Slot> slots_;  // a power of two >= capacity_, indexed by seq
  size_t mask_;
  bool has_newest_ = false;
  uint16_t newest_seq_ = 0;
  Timestamp newest_sent_{};
};

}  // namespace qv::rtc::nack
