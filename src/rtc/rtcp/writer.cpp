#include "rtc/rtcp/writer.h"

#include <algorithm>
#include <bit>
#include <string>
#include <type_traits>

#include "core/format.h"
#include "rtc/rtcp/wire.h"

namespace qv::rtc::rtcp {
namespace {

constexpr size_t kMaxCount = 31;

Error TooLarge(std::string what) { return Error::New("rtcp: cannot write " + what); }

// Starts a packet; FinishPacket fills in the length once the content is known.
size_t StartPacket(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  const size_t start = out.size();
  wire::PutU8(out, static_cast<uint8_t>(0x80 | (count & 0x1F)));
  wire::PutU8(out, type);
  wire::PutU16(out, 0);
  return start;
}

Result<void> FinishPacket(std::vector<uint8_t>& out, size_t start) {
  wire::PadToWord(out, start);
  const size_t words = (out.size() - start) / 4 - 1;
  if (words > 0xFFFF) {
    out.resize(start);
    return Fail(TooLarge(Sprintf("a packet of %d words", words + 1)));
  }
  wire::SetU16(out, start + 2, static_cast<uint16_t>(words));
  return {};
}

int32_t ClampLost(int32_t v) { return std::clamp(v, -0x800000, 0x7FFFFF); }

void PutReportBlocks(std::vector<uint8_t>& out, const std::vector<ReportBlock>& blocks) {
  for (const ReportBlock& b : blocks) {
    wire::PutU32(out, b.ssrc);
    wire::PutU8(out, b.fraction_lost);
    wire::PutU24(out, static_cast<uint32_t>(ClampLost(b.cumulative_lost)) & 0xFFFFFF);
    wire::PutU32(out, b.extended_highest_sequence);
    wire::PutU32(out, b.jitter);
    wire::PutU32(out, b.last_sr);
    wire::PutU32(out, b.delay_since_last_sr);
  }
}

Result<void> Write(const SenderReport& sr, std::vector<uint8_t>& out) {
  if (sr.report_blocks.size() > kMaxCount) {
    return Fail(TooLarge(Sprintf("an SR with %d report blocks", sr.report_blocks.size())));
  }
  const size_t start =
      StartPacket(out, static_cast<uint8_t>(sr.report_blocks.size()), kTypeSenderReport);
  wire::PutU32(out, sr.sender_ssrc);
  wire::PutU32(out, static_cast<uint32_t>(sr.ntp_time >> 32));
  wire::PutU32(out, static_cast<uint32_t>(sr.ntp_time));
  wire::PutU32(out, sr.rtp_timestamp);
  wire::PutU32(out, sr.packet_count);
  wire::PutU32(out, sr.octet_count);
  PutReportBlocks(out, sr.report_blocks);
  return FinishPacket(out, start);
}

Result<void> Write(const ReceiverReport& rr, std::vector<uint8_t>& out) {
  if (rr.report_blocks.size() > kMaxCount) {
    return Fail(TooLarge(Sprintf("an RR with %d report blocks", rr.report_blocks.size())));
  }
  const size_t start =
      StartPacket(out, static_cast<uint8_t>(rr.report_blocks.size()), kTypeReceiverReport);
  wire::PutU32(out, rr.sender_ssrc);
  PutReportBlocks(out, rr.report_blocks);
  return FinishPacket(out, start);
}

Result<void> Write(const SourceDescription& sdes, std::vector<uint8_t>& out) {
  if (sdes.chunks.size() > kMaxCount) {
    return Fail(TooLarge(Sprintf("SDES with %d chunks", sdes.chunks.size())));
  }
  for (const SdesChunk& c : sdes.chunks) {
    if (c.cname.size() > 255) return Fail(TooLarge(Sprintf("a CNAME of %d bytes", c.cname.size())));
  }
  const size_t start =
      StartPacket(out, static_cast<uint8_t>(sdes.chunks.size()), kTypeSourceDescription);
  for (const SdesChunk& c : sdes.chunks) {
    wire::PutU32(out, c.ssrc);
    if (!c.cname.empty()) {
      wire::PutU8(out, 1);
      wire::PutU8(out, static_cast<uint8_t>(c.cname.size()));
      out.insert(out.end(), c.cname.begin(), c.cname.end());
    }
    // The end item, then nulls to the word boundary (RFC 3550 §6.5).
    wire::PutU8(out, 0);
    wire::PadToWord(out, start);
  }
  return FinishPacket(out, start);
}

Result<void> Write(const Bye& bye, std::vector<uint8_t>& out) {
  if (bye.ssrcs.size() > kMaxCount) {
    return Fail(TooLarge(Sprintf("a BYE with %d sources", bye.ssrcs.size())));
  }
  if (bye.reason.size() > 255) {
    return Fail(TooLarge(Sprintf("a BYE reason of %d bytes", bye.reason.size())));
  }
  const size_t start = StartPacket(out, static_cast<uint8_t>(bye.ssrcs.size()), kTypeBye);
  for (uint32_t ssrc : bye.ssrcs) wire::PutU32(out, ssrc);
  if (!bye.reason.empty()) {
    wire::PutU8(out, static_cast<uint8_t>(bye.reason.size()));
    out.insert(out.end(), bye.reason.begin(), bye.reason.end());
  }
  return FinishPacket(out, start);
}

Result<void> Write(const Nack& nack, std::vector<uint8_t>& out) {
  if (nack.sequence_numbers.empty()) return Fail(TooLarge("a NACK without numbers"));
  const size_t start = StartPacket(out, kFmtNack, kTypeTransportFeedback);
  wire::PutU32(out, nack.sender_ssrc);
  wire::PutU32(out, nack.media_ssrc);
  // Each number joins the open entry when it lies within the 16 after its
  // PID, otherwise it opens a new one; given in ascending order (with wrap)
  // this packs the list as tightly as PID+BLP allows.
  size_t entry = 0;
  uint16_t pid = 0;
  bool open = false;
  for (uint16_t seq : nack.sequence_numbers) {
    const auto diff = static_cast<uint16_t>(seq - pid);
    if (open && diff == 0) continue;
    if (open && diff <= 16) {
      const uint16_t blp =
          static_cast<uint16_t>((out[entry + 2] << 8 | out[entry + 3]) | (1u << (diff - 1)));
      wire::SetU16(out, entry + 2, blp);
      continue;
    }
    entry = out.size();
    pid = seq;
    open = true;
    wire::PutU16(out, pid);
    wire::PutU16(out, 0);
  }
  return FinishPacket(out, start);
}

Result<void> Write(const Pli& pli, std::vector<uint8_t>& out) {
  const size_t start = StartPacket(out, kFmtPli, kTypePayloadFeedback);
  wire::PutU32(out, pli.sender_ssrc);
  wire::PutU32(out, pli.media_ssrc);
  return FinishPacket(out, start);
}

Result<void> Write(const Fir& fir, std::vector<uint8_t>& out) {
  if (fir.entries.empty()) return Fail(TooLarge("a FIR without entries"));
  const size_t start = StartPacket(out, kFmtFir, kTypePayloadFeedback);
  wire::PutU32(out, fir.sender_ssrc);
  wire::PutU32(out, fir.media_ssrc);
  for (const FirEntry& e : fir.entries) {
    wire::PutU32(out, e.ssrc);
    wire::PutU8(out, e.sequence_number);
    wire::PutU24(out, 0);
  }
  return FinishPacket(out, start);
}

Result<void> Write(const Remb& remb, std::vector<uint8_t>& out) {
  if (remb.ssrcs.size() > 255) {
    return Fail(TooLarge(Sprintf("a REMB with %d SSRCs", remb.ssrcs.size())));
  }
  const unsigned exponent =
      static_cast<unsigned>(std::max(0, static_cast<int>(std::bit_width(remb.bitrate_bps)) - 18));
  const auto mantissa = static_cast<uint32_t>(remb.bitrate_bps >> exponent);
  const size_t start = StartPacket(out, kFmtApplicationLayer, kTypePayloadFeedback);
  wire::PutU32(out, remb.sender_ssrc);
  wire::PutU32(out, 0);  // media SSRC: unused, per the REMB draft
  out.insert(out.end(), {'R', 'E', 'M', 'B'});
  wire::PutU8(out, static_cast<uint8_t>(remb.ssrcs.size()));
  wire::PutU24(out, exponent << 18 | mantissa);
  for (uint32_t ssrc : remb.ssrcs) wire::PutU32(out, ssrc);
  return FinishPacket(out, start);
}

Result<void> Write(const TransportFeedback& fb, std::vector<uint8_t>& out) {
  return WriteTransportFeedback(fb, out);
}

}  // namespace

uint64_t RembRepresentable(uint64_t bps) {
  const int exponent = std::max(0, static_cast<int>(std::bit_width(bps)) - 18);
  return (bps >> exponent) << exponent;
}

Result<void> AppendPacket(const Packet& packet, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  auto result = std::visit([&out](const auto& p) { return Write(p, out); }, packet);
  if (!result) out.resize(start);
  return result;
}

Result<std::vector<uint8_t>> WriteCompound(std::span<const Packet> packets) {
  std::vector<uint8_t> out;
  for (const Packet& p : packets) {
    if (auto r = AppendPacket(p, out); !r) return Fail(r.error());
  }
  return out;
}

}  // namespace qv::rtc::rtcp
