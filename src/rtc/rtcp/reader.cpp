#include "rtc/rtcp/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/format.h"
#include "rtc/rtcp/wire.h"

namespace qv::rtc::rtcp {
namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kReportBlockSize = 24;

Error Malformed(std::string detail) { return Error::Wrap("rtcp: " + detail, {ErrMalformed()}); }

Error Truncated(std::string detail) { return Error::Wrap("rtcp: " + detail, {ErrTruncated()}); }

struct Header {
  bool padding = false;
  uint8_t count = 0;  // RC, SC or FMT
  uint8_t type = 0;
  size_t size = 0;  // whole packet, header included
};

ReportBlock ReadReportBlock(wire::Reader& r) {
  ReportBlock b;
  b.ssrc = r.U32();
  b.fraction_lost = r.U8();
  b.cumulative_lost = wire::SignExtend24(r.U24());
  b.extended_highest_sequence = r.U32();
  b.jitter = r.U32();
  b.last_sr = r.U32();
  b.delay_since_last_sr = r.U32();
  return b;
}

Result<std::vector<ReportBlock>> ReadReportBlocks(wire::Reader& r, uint8_t count,
                                                  const char* what) {
  if (!r.Has(count * kReportBlockSize)) {
    return Fail(Malformed(Sprintf("%s with %d report blocks has room for %d", what, count,
                                  r.Remaining() / kReportBlockSize)));
  }
  std::vector<ReportBlock> blocks;
  blocks.reserve(count);
  for (int i = 0; i < count; ++i) blocks.push_back(ReadReportBlock(r));
  return blocks;
}

Result<Packet> ReadSenderReport(const Header& h, wire::Reader r) {
  if (!r.Has(24)) return Fail(Malformed(Sprintf("SR of %d bytes", h.size)));
  SenderReport sr;
  sr.sender_ssrc = r.U32();
  sr.ntp_time = uint64_t{r.U32()} << 32;
  sr.ntp_time |= r.U32();
  sr.rtp_timestamp = r.U32();
  sr.packet_count = r.U32();
  sr.octet_count = r.U32();
  auto blocks = ReadReportBlocks(r, h.count, "SR");
  if (!blocks) return Fail(blocks.error());
  // Bytes after the blocks are profile-specific extensions (RFC 3550 §6.4.1).
  sr.report_blocks = std::move(*blocks);
  return sr;
}

Result<Packet> ReadReceiverReport(const Header& h, wire::Reader r) {
  if (!r.Has(4)) return Fail(Malformed(Sprintf("RR of %d bytes", h.size)));
  ReceiverReport rr;
  rr.sender_ssrc = r.U32();
  auto blocks = ReadReportBlocks(r, h.count, "RR");
  if (!blocks) return Fail(blocks.error());
  rr.report_blocks = std::move(*blocks);
  return rr;
}

Result<Packet> ReadSourceDescription(const Header& h, wire::Reader r) {
  SourceDescription sdes;
  sdes.chunks.reserve(h.count);
  for (int i = 0; i < h.count; ++i) {
    if (!r.Has(4)) return Fail(Malformed(Sprintf("SDES chunk %d of %d missing", i + 1, h.count)));
    SdesChunk chunk;
    chunk.ssrc = r.U32();
    for (;;) {
      if (!r.Has(1)) return Fail(Malformed("SDES chunk without its end item"));
      const uint8_t type = r.U8();
      if (type == 0) break;
      if (!r.Has(1)) return Fail(Malformed("SDES item without its length"));
      const uint8_t length = r.U8();
      if (!r.Has(length)) return Fail(Malformed("SDES item runs past the packet"));
      auto text = r.Take(length);
      if (type == 1) chunk.cname.assign(text.begin(), text.end());
    }
    // The end item is followed by nulls up to the next 32-bit boundary; the
    // content starts on one, so position counts from a boundary.
    const size_t pad = (4 - r.Position() % 4) % 4;
    if (!r.Has(pad)) return Fail(Malformed("SDES chunk not padded to a word"));
    r.Skip(pad);
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

Result<Packet> ReadBye(const Header& h, wire::Reader r) {
  if (!r.Has(h.count * size_t{4})) {
    return Fail(
        Malformed(Sprintf("BYE with %d sources has room for %d", h.count, r.Remaining() / 4)));
  }
  Bye bye;
  bye.ssrcs.reserve(h.count);
  for (int i = 0; i < h.count; ++i) bye.ssrcs.push_back(r.U32());
  if (r.Has(1)) {
    const uint8_t length = r.U8();
    if (!r.Has(length)) return Fail(Malformed("BYE reason runs past the packet"));
    auto text = r.Take(length);
    bye.reason.assign(text.begin(), text.end());
  }
  return bye;
}

Result<Packet> ReadNack(wire::Reader r, uint32_t sender, uint32_t media, size_t& budget) {
  if (r.Remaining() == 0 || r.Remaining() % 4 != 0) {
    return Fail(Malformed(Sprintf("NACK with %d bytes of entries", r.Remaining())));
  }
  Nack nack;
  nack.sender_ssrc = sender;
  nack.media_ssrc = media;
  // Bounded by the budget, never by what the peer claims.
  nack.sequence_numbers.reserve(std::min(r.Remaining() / 4 * 17, budget));
  while (r.Has(4)) {
    const uint16_t pid = r.U16();
    const uint16_t blp = r.U16();
    for (int bit = -1; bit < 16; ++bit) {
      if (bit >= 0 && !(blp & (1u << bit))) continue;
      if (budget == 0) {
        nack.capped = true;
        break;
      }
      nack.sequence_numbers.push_back(static_cast<uint16_t>(pid + bit + 1));
      --budget;
    }
  }
  return nack;
}

Result<Packet> ReadFir(wire::Reader r, uint32_t sender, uint32_t media) {
  if (r.Remaining() == 0 || r.Remaining() % 8 != 0) {
    return Fail(Malformed(Sprintf("FIR with %d bytes of entries", r.Remaining())));
  }
  Fir fir;
  fir.sender_ssrc = sender;
  fir.media_ssrc = media;
  fir.entries.reserve(r.Remaining() / 8);
  while (r.Has(8)) {
    FirEntry e;
    e.ssrc = r.U32();
    e.sequence_number = r.U8();
    r.Skip(3);
    fir.entries.push_back(e);
  }
  return fir;
}

Result<Packet> ReadRemb(wire::Reader r, uint32_t sender) {
  r.Skip(4);  // "REMB", checked by the caller
  if (!r.Has(4)) return Fail(Malformed("REMB without its bitrate"));
  const uint8_t count = r.U8();
  const uint32_t rate = r.U24();
  const unsigned exponent = rate >> 18;
  const uint64_t mantissa = rate & 0x3FFFF;
  if (mantissa != 0 && std::bit_width(mantissa) + exponent > 64) {
    return Fail(
        Malformed(Sprintf("REMB bitrate %d*2^%d does not fit 64 bits", mantissa, exponent)));
  }
  if (!r.Has(count * size_t{4})) {
    return Fail(Malformed(Sprintf("REMB with %d SSRCs has room for %d", count, r.Remaining() / 4)));
  }
  Remb remb;
  remb.sender_ssrc = sender;
  remb.bitrate_bps = mantissa << exponent;
  remb.ssrcs.reserve(count);
  for (int i = 0; i < count; ++i) remb.ssrcs.push_back(r.U32());
  return remb;
}

// nullopt: a feedback message this reader passes over.
// What one datagram may still make us allocate for expanded feedback.
struct Budget {
  size_t nack_numbers;
  size_t twcc_statuses;
};

Result<std::optional<Packet>> ReadFeedback(const Header& h, std::span<const uint8_t> content,
                                           Budget& budget) {
  wire::Reader r(content);
  if (!r.Has(8)) return Fail(Malformed(Sprintf("feedback message of %d bytes", h.size)));
  const uint32_t sender = r.U32();
  const uint32_t media = r.U32();
  if (h.type == kTypeTransportFeedback) {
    if (h.count == kFmtNack) return ReadNack(r, sender, media, budget.nack_numbers);
    if (h.count == kFmtTransportWideCc) {
      auto fb = ParseTransportFeedback(content, budget.twcc_statuses);
      if (!fb) return Fail(fb.error());
      budget.twcc_statuses -= fb->packets.size();
      return std::optional<Packet>(std::move(*fb));
    }
    return std::optional<Packet>();
  }
  switch (h.count) {
    case kFmtPli:
      // A PLI carries no FCI; anything there is ignored.
      return std::optional<Packet>(Pli{sender, media});
    case kFmtFir:
      return ReadFir(r, sender, media);
    case kFmtApplicationLayer:
      if (r.Has(4) && std::memcmp(content.data() + 8, "REMB", 4) == 0) return ReadRemb(r, sender);
      return std::optional<Packet>();
    default:
      return std::optional<Packet>();
  }
}

// nullopt: a packet type this reader passes over.
Result<std::optional<Packet>> ReadPacket(const Header& h, std::span<const uint8_t> content,
                                         Budget& budget) {
  wire::Reader r(content);
  switch (h.type) {
    case kTypeSenderReport:
      return ReadSenderReport(h, r);
    case kTypeReceiverReport:
      return ReadReceiverReport(h, r);
    case kTypeSourceDescription:
      return ReadSourceDescription(h, r);
    case kTypeBye:
      return ReadBye(h, r);
    case kTypeTransportFeedback:
    case kTypePayloadFeedback:
      return ReadFeedback(h, content, budget);
    default:
      return std::optional<Packet>();
  }
}

void AddError(std::optional<Error>& into, Error err) {
  into = into ? Error::Join({*into, std::move(err)}) : std::move(err);
}

}  // namespace

ParsedCompound ParseCompound(std::span<const uint8_t> datagram, const ParseOptions& options) {
  ParsedCompound out;
  if (datagram.empty()) {
    out.error = Truncated("empty datagram");
    return out;
  }
  Budget budget{options.max_nack_sequence_numbers, options.max_twcc_status_count};
  size_t offset = 0;
  int index = 0;
  while (offset < datagram.size()) {
    ++index;
    const auto rest = datagram.subspan(offset);
    if (rest.size() < kHeaderSize) {
      AddError(out.error,
               Truncated(Sprintf("packet %d: %d bytes, short of a header", index, rest.size())));
      break;
    }
    Header h;
    const unsigned version = rest[0] >> 6;
    h.padding = (rest[0] & 0x20) != 0;
    h.count = rest[0] & 0x1F;
    h.type = rest[1];
    h.size = (size_t{static_cast<size_t>(rest[2] << 8 | rest[3])} + 1) * 4;
    if (version != 2) {
      AddError(out.error, Malformed(Sprintf("packet %d: version %d, want 2", index, version)));
      break;
    }
    if (h.size > rest.size()) {
      AddError(out.error, Truncated(Sprintf("packet %d: length of %d bytes overruns the %d left",
                                            index, h.size, rest.size())));
      break;
    }
    offset += h.size;
    auto content = rest.subspan(kHeaderSize, h.size - kHeaderSize);
    if (h.padding) {
      // The last octet counts the padding, itself included (RFC 3550 §6.4.1).
      const size_t pad = content.empty() ? 0 : content.back();
      if (pad == 0 || pad > content.size()) {
        AddError(out.error, Malformed(Sprintf("packet %d (type %d): padding of %d in %d bytes",
                                              index, h.type, pad, content.size())));
        continue;
      }
      content = content.first(content.size() - pad);
    }
    auto packet = ReadPacket(h, content, budget);
    if (!packet) {
      std::string_view detail = packet.error().Text();
      if (detail.starts_with("rtcp: ")) detail.remove_prefix(6);
      AddError(out.error,
               Error::Wrap(Sprintf("rtcp: packet %d (type %d): %s", index, h.type, detail),
                           {packet.error()}));
      continue;
    }
    if (*packet) {
      out.packets.push_back(std::move(**packet));
    } else {
      ++out.skipped;
    }
  }
  return out;
}

}  // namespace qv::rtc::rtcp
