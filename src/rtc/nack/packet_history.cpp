#include "rtc/nack/packet_history.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qv::rtc::nack {

std::optional<uint16_t> RtpSequenceNumber(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  return uint16_t(packet[2] << 8 | packet[3]);
}

std::optional<uint32_t> RtpSsrc(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  return uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 |
         uint32_t(packet[11]);
}

uint32_t RtpTimestamp(std::span<const uint8_t> packet) {
  if (packet.size() < 12) return 0;
  return uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 |
         uint32_t(packet[7]);
}

bool RtpPaddingOnly(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2 || (packet[0] & 0x20) == 0) return false;
  size_t header = 12 + 4 * size_t(packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() < header + 4) return false;
    header += 4 + 4 * (size_t(packet[header + 2]) << 8 | packet[header + 3]);
  }
  const size_t padding = packet.back();
  return padding > 0 && header + padding == packet.size();
}

namespace {

// Where the elements of an RFC 8285 extension block end (the octets after
// them are padding); the block's own end when the profile is not one of
// RFC 8285's or an element runs past the block.
size_t ExtensionElementsEnd(std::span<const uint8_t> block, uint16_t profile) {
  const bool one_byte = profile == 0xBEDE;
  const bool two_byte = (profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return block.size();
  size_t pos = 0;
  size_t end = 0;
  while (pos < block.size()) {
    if (block[pos] == 0) {  // padding between or after elements
      ++pos;
      continue;
    }
    size_t len = 0;
    if (one_byte) {
      if ((block[pos] >> 4) == 15) return block.size();  // stop: the rest is not parsed
      len = 1 + size_t(block[pos] & 0x0f) + 1;
    } else {
      if (pos + 2 > block.size()) return block.size();
      len = 2 + size_t(block[pos + 1]);
    }
    if (pos + len > block.size()) return block.size();
    pos += len;
    end = pos;
  }
  return end;
}

}  // namespace

std::vector<uint8_t> ShortestPadding(std::span<const uint8_t> padding) {
  size_t header = 12 + 4 * size_t(padding[0] & 0x0f);
  std::vector<uint8_t> out(padding.begin(), padding.begin() + header);
  if ((padding[0] & 0x10) != 0) {
    const uint16_t profile = uint16_t(padding[header] << 8 | padding[header + 1]);
    const size_t words = size_t(padding[header + 2]) << 8 | padding[header + 3];
    const auto block = padding.subspan(header + 4, 4 * words);
    const size_t kept = (ExtensionElementsEnd(block, profile) + 3) / 4;
    if (kept == 0) {
      out[0] &= uint8_t(~0x10);
    } else {
      out.insert(out.end(), padding.begin() + header, padding.begin() + header + 4);
      out[header + 2] = uint8_t(kept >> 8);
      out[header + 3] = uint8_t(kept);
      out.insert(out.end(), block.begin(), block.begin() + 4 * kept);
    }
  }
  out[0] |= 0x20;
  out.push_back(1);  // the count octet: one octet of padding, itself
  return out;
}

PacketHistory::PacketHistory(HistoryOptions options)
    : capacity_(std::clamp<size_t>(options.capacity, 1, kMaxCapacity)),
      max_age_(options.max_age),
      slots_(std::bit_ceil(capacity_)),
      mask_(slots_.size() - 1) {}

void PacketHistory::Put(std::span<const uint8_t> packet, uint16_t seq, Timestamp sent_at) {
  if (!has_newest_) {
    has_newest_ = true;
    newest_seq_ = seq;
    newest_sent_ = sent_at;
  } else if (SeqNewer(seq, newest_seq_)) {
    // Slots of skipped sequence numbers hold packets from a lap ago.
    const size_t skipped = uint16_t(seq - newest_seq_) - 1;
    if (skipped >= slots_.size()) {
      for (Slot& s : slots_) s.used = false;
    } else {
      for (size_t i = 1; i <= skipped; ++i) slots_[(newest_seq_ + i) & mask_].used = false;
    }
    newest_seq_ = seq;
    newest_sent_ = std::max(newest_sent_, sent_at);
  } else if (uint16_t(newest_seq_ - seq) >= capacity_) {
    return;
  }
  Slot& slot = slots_[seq & mask_];
  slot.used = true;
  slot.packet.bytes.assign(packet.begin(), packet.end());
  slot.packet.seq = seq;
  slot.packet.sent_at = sent_at;
  slot.packet.resent_at.reset();
}

void PacketHistory::MarkLeft(uint16_t seq, Timestamp at) {
  // Looked up without the age rule: a packet that waited longer than
  // max_age in the queue is the one this is for.
  if (!has_newest_ || SeqNewer(seq, newest_seq_)) return;
  if (uint16_t(newest_seq_ - seq) >= capacity_) return;
  Slot& slot = slots_[seq & mask_];
  if (!slot.used || slot.packet.seq != seq) return;
  slot.packet.sent_at = std::max(slot.packet.sent_at, at);
  newest_sent_ = std::max(newest_sent_, at);
}

const StoredPacket* PacketHistory::Get(uint16_t seq) const {
  if (!has_newest_ || SeqNewer(seq, newest_seq_)) return nullptr;
  if (uint16_t(newest_seq_ - seq) >= capacity_) return nullptr;
  const Slot& slot = slots_[seq & mask_];
  if (!slot.used || slot.packet.seq != seq) return nullptr;
  if (max_age_.count() > 0 && newest_sent_ - slot.packet.sent_at > max_age_) return nullptr;
  return &slot.packet;
}

StoredPacket* PacketHistory::Get(uint16_t seq) {
  return const_cast<StoredPacket*>(std::as_const(*this).Get(seq));
}

size_t PacketHistory::size() const {
  size_t n = 0;
  for (size_t back = 0; back < capacity_; ++back) {
    if (Get(uint16_t(newest_seq_ - back)) != nullptr) ++n;
  }
  return n;
}

}  // namespace qv::rtc::nack
