#include "rtc/rtcp/transport_feedback.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/format.h"
#include "rtc/rtcp/errors.h"
#include "rtc/rtcp/packets.h"
#include "rtc/rtcp/wire.h"

namespace qv::rtc::rtcp {
namespace {

using std::chrono::microseconds;

constexpr size_t kFixedSize = 16;  // SSRCs, base, count, reference time, fb count
constexpr int64_t kMaxSmallTicks = 255;
constexpr int64_t kMinLargeTicks = -32768;
constexpr int64_t kMaxLargeTicks = 32767;

Error MalformedFeedback(std::string detail) {
  return Error::Wrap("rtcp: transport feedback: " + detail, {ErrMalformed()});
}

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

TwccChunk TwccChunk::RunLength(TwccSymbol symbol, uint16_t length) {
  return {
      static_cast<uint16_t>((static_cast<unsigned>(symbol) & 3) << 13 | (length & kMaxRunLength))};
}

TwccChunk TwccChunk::OneBitVector(std::span<const TwccSymbol> symbols) {
  uint16_t word = 0x8000;
  for (size_t i = 0; i < symbols.size() && i < 14; ++i) {
    if (symbols[i] != TwccSymbol::kNotReceived) word |= static_cast<uint16_t>(1u << (13 - i));
  }
  return {word};
}

TwccChunk TwccChunk::TwoBitVector(std::span<const TwccSymbol> symbols) {
  uint16_t word = 0xC000;
  for (size_t i = 0; i < symbols.size() && i < 7; ++i) {
    word |= static_cast<uint16_t>((static_cast<unsigned>(symbols[i]) & 3) << (12 - 2 * i));
  }
  return {word};
}

TwccChunk::Kind TwccChunk::GetKind() const {
  if (!(word & 0x8000)) return Kind::kRunLength;
  return (word & 0x4000) ? Kind::kTwoBitVector : Kind::kOneBitVector;
}

size_t TwccChunk::SymbolCount() const {
  switch (GetKind()) {
    case Kind::kRunLength:
      return word & kMaxRunLength;
    case Kind::kOneBitVector:
      return 14;
    case Kind::kTwoBitVector:
      return 7;
  }
  return 0;
}

TwccSymbol TwccChunk::Symbol(size_t i) const {
  switch (GetKind()) {
    case Kind::kRunLength:
      return static_cast<TwccSymbol>((word >> 13) & 3);
    case Kind::kOneBitVector:
      return (word >> (13 - i)) & 1 ? TwccSymbol::kSmallDelta : TwccSymbol::kNotReceived;
    case Kind::kTwoBitVector:
      return static_cast<TwccSymbol>((word >> (12 - 2 * i)) & 3);
  }
  return TwccSymbol::kNotReceived;
}

Result<TransportFeedback> ParseTransportFeedback(std::span<const uint8_t> content,
                                                 size_t max_status_count) {
  wire::Reader r(content);
  if (!r.Has(kFixedSize)) return Fail(MalformedFeedback(Sprintf("%d bytes", content.size())));
  TransportFeedback fb;
  fb.sender_ssrc = r.U32();
  fb.media_ssrc = r.U32();
  fb.base_sequence_number = r.U16();
  const size_t count = r.U16();
  fb.reference_time = wire::SignExtend24(r.U24());
  fb.feedback_packet_count = r.U8();
  if (count > max_status_count) {
    return Fail(
        MalformedFeedback(Sprintf("%d packets reported, more than %d", count, max_status_count)));
  }

  // First pass: the chunks covering `count`, and the delta bytes they need.
  // Nothing proportional to `count` is allocated before the input is known
  // to hold every chunk and delta it promises.
  size_t covered = 0;
  size_t delta_bytes = 0;
  const size_t chunk_start = r.Position();
  while (covered < count) {
    if (!r.Has(2)) {
      return Fail(MalformedFeedback(Sprintf("chunks cover %d of %d packets", covered, count)));
    }
    const TwccChunk chunk{r.U16()};
    const size_t n = chunk.SymbolCount();
    const size_t used = std::min(n, count - covered);
    if (chunk.GetKind() == TwccChunk::Kind::kRunLength) {
      if (n == 0) return Fail(MalformedFeedback("run-length chunk of length 0"));
      const TwccSymbol s = chunk.Symbol(0);
      if (s == TwccSymbol::kReserved) return Fail(MalformedFeedback("reserved status symbol"));
      delta_bytes += used * (s == TwccSymbol::kSmallDelta   ? 1
                             : s == TwccSymbol::kLargeDelta ? 2
                                                            : 0);
    } else {
      for (size_t i = 0; i < used; ++i) {
        const TwccSymbol s = chunk.Symbol(i);
        if (s == TwccSymbol::kReserved) return Fail(MalformedFeedback("reserved status symbol"));
        delta_bytes += s == TwccSymbol::kSmallDelta ? 1 : s == TwccSymbol::kLargeDelta ? 2 : 0;
      }
    }
    covered += n;
  }
  const size_t chunk_count = (r.Position() - chunk_start) / 2;
  if (!r.Has(delta_bytes)) {
    return Fail(MalformedFeedback(
        Sprintf("%d bytes of receive deltas, %d needed", r.Remaining(), delta_bytes)));
  }
  if (r.Remaining() - delta_bytes > 3) {
    return Fail(MalformedFeedback(
        Sprintf("%d bytes after the receive deltas", r.Remaining() - delta_bytes)));
  }

  // Second pass, on validated bounds.
  wire::Reader chunks(content.subspan(chunk_start, chunk_count * 2));
  fb.chunks.reserve(chunk_count);
  fb.packets.reserve(count);
  uint16_t seq = fb.base_sequence_number;
  while (chunks.Has(2)) {
    const TwccChunk chunk{chunks.U16()};
    fb.chunks.push_back(chunk);
    const size_t n = chunk.SymbolCount();
    for (size_t i = 0; i < n && fb.packets.size() < count; ++i) {
      TwccPacketStatus status;
      status.sequence_number = seq++;
      switch (chunk.Symbol(i)) {
        case TwccSymbol::kSmallDelta:
          status.received = true;
          status.delta = r.U8() * TransportFeedback::kDeltaUnit;
          break;
        case TwccSymbol::kLargeDelta:
          status.received = true;
          status.delta = static_cast<int16_t>(r.U16()) * TransportFeedback::kDeltaUnit;
          break;
        default:
          break;
      }
      fb.packets.push_back(status);
    }
  }
  return fb;
}

Result<void> WriteTransportFeedback(const TransportFeedback& fb, std::vector<uint8_t>& out) {
  const size_t count = fb.packets.size();
  if (count > 0xFFFF) return Fail(Error::New(Sprintf("rtcp: %d packets in one feedback", count)));
  // Check that the chunks describe the packets before writing a byte.
  size_t index = 0;
  size_t delta_bytes = 0;
  for (const TwccChunk& chunk : fb.chunks) {
    if (index >= count) {
      return Fail(Error::New("rtcp: transport feedback has chunks past its packets"));
    }
    const size_t n = chunk.SymbolCount();
    if (n == 0) return Fail(Error::New("rtcp: transport feedback run-length chunk of length 0"));
    for (size_t i = 0; i < n && index < count; ++i, ++index) {
      const TwccPacketStatus& p = fb.packets[index];
      const TwccSymbol s = chunk.Symbol(i);
      const int64_t ticks = p.delta / TransportFeedback::kDeltaUnit;
      const bool exact = p.delta % TransportFeedback::kDeltaUnit == microseconds(0);
      bool ok = false;
      switch (s) {
        case TwccSymbol::kNotReceived:
          ok = !p.received;
          break;
        case TwccSymbol::kSmallDelta:
          ok = p.received && exact && ticks >= 0 && ticks <= kMaxSmallTicks;
          delta_bytes += 1;
          break;
        case TwccSymbol::kLargeDelta:
          ok = p.received && exact && ticks >= kMinLargeTicks && ticks <= kMaxLargeTicks;
          delta_bytes += 2;
          break;
        case TwccSymbol::kReserved:
          break;
      }
      if (!ok) {
        return Fail(Error::New(Sprintf(
            "rtcp: transport feedback packet %d (received=%t, delta %dus) does not fit symbol %d",
            index, p.received, p.delta.count(), static_cast<int>(s))));
      }
    }
  }
  if (index < count) {
    return Fail(Error::New(
        Sprintf("rtcp: transport feedback chunks cover %d of %d packets", index, count)));
  }
  const size_t content = kFixedSize + fb.chunks.size() * 2 + delta_bytes;
  const size_t words = (content + 3) / 4;
  if (words > 0xFFFF) return Fail(Error::New("rtcp: transport feedback too long for one packet"));

  const size_t start = out.size();
  wire::PutU8(out, 0x80 | kFmtTransportWideCc);
  wire::PutU8(out, kTypeTransportFeedback);
  wire::PutU16(out, static_cast<uint16_t>(words));
  wire::PutU32(out, fb.sender_ssrc);
  wire::PutU32(out, fb.media_ssrc);
  wire::PutU16(out, fb.base_sequence_number);
  wire::PutU16(out, static_cast<uint16_t>(count));
  wire::PutU24(out, static_cast<uint32_t>(fb.reference_time) & 0xFFFFFF);
  wire::PutU8(out, fb.feedback_packet_count);
  for (const TwccChunk& chunk : fb.chunks) wire::PutU16(out, chunk.word);
  index = 0;
  for (const TwccChunk& chunk : fb.chunks) {
    for (size_t i = 0; i < chunk.SymbolCount() && index < count; ++i, ++index) {
      const int64_t ticks = fb.packets[index].delta / TransportFeedback::kDeltaUnit;
      if (chunk.Symbol(i) == TwccSymbol::kSmallDelta) {
        wire::PutU8(out, static_cast<uint8_t>(ticks));
      } else if (chunk.Symbol(i) == TwccSymbol::kLargeDelta) {
        wire::PutU16(out, static_cast<uint16_t>(static_cast<int16_t>(ticks)));
      }
    }
  }
  wire::PadToWord(out, start);
  return {};
}

namespace {

// Status chunks for `symbols`: a run-length chunk where a run is long or
// ends the list, otherwise the densest vector the symbols allow.
std::vector<TwccChunk> EncodeChunks(const std::vector<TwccSymbol>& symbols) {
  std::vector<TwccChunk> chunks;
  const size_t n = symbols.size();
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && symbols[i + run] == symbols[i] && run < TwccChunk::kMaxRunLength) ++run;
    if (run >= 14 || i + run == n) {
      chunks.push_back(TwccChunk::RunLength(symbols[i], static_cast<uint16_t>(run)));
      i += run;
      continue;
    }
    const size_t window = std::min<size_t>(14, n - i);
    const auto first = symbols.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(first, first + static_cast<std::ptrdiff_t>(window), TwccSymbol::kLargeDelta) ==
        first + static_cast<std::ptrdiff_t>(window)) {
      chunks.push_back(TwccChunk::OneBitVector(std::span(&symbols[i], window)));
      i += window;
    } else {
      const size_t take = std::min<size_t>(7, n - i);
      chunks.push_back(TwccChunk::TwoBitVector(std::span(&symbols[i], take)));
      i += take;
    }
  }
  return chunks;
}

}  // namespace

Result<TransportFeedback> BuildTransportFeedback(const TwccBuildParams& params,
                                                 std::span<const TwccArrival> arrivals) {
  if (arrivals.empty()) return Fail(Error::New("rtcp: transport feedback without packets"));
  // Offsets from the base. Without a given base, numbers are placed around the
  // first one (within half the range), so the list may cross the wrap.
  std::vector<std::pair<uint32_t, microseconds>> sorted;
  sorted.reserve(arrivals.size());
  uint16_t base = 0;
  if (params.base_sequence_number) {
    base = *params.base_sequence_number;
    for (const TwccArrival& a : arrivals) {
      sorted.emplace_back(static_cast<uint16_t>(a.sequence_number - base), a.arrival);
    }
  } else {
    const uint16_t ref = arrivals[0].sequence_number;
    int min_diff = 0;
    for (const TwccArrival& a : arrivals) {
      min_diff =
          std::min(min_diff, static_cast<int>(static_cast<int16_t>(a.sequence_number - ref)));
    }
    base = static_cast<uint16_t>(ref + min_diff);
    for (const TwccArrival& a : arrivals) {
      const int diff = static_cast<int16_t>(a.sequence_number - ref);
      sorted.emplace_back(static_cast<uint32_t>(diff - min_diff), a.arrival);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first == sorted[i - 1].first) {
      return Fail(Error::New(Sprintf("rtcp: transport feedback repeats number %d",
                                     static_cast<uint16_t>(base + sorted[i].first))));
    }
  }
  const size_t count = sorted.back().first + 1;
  if (count > 0xFFFF) {
    return Fail(Error::New("rtcp: transport feedback spans more than 65535 numbers"));
  }

  TransportFeedback fb;
  fb.sender_ssrc = params.sender_ssrc;
  fb.media_ssrc = params.media_ssrc;
  fb.base_sequence_number = base;
  fb.feedback_packet_count = params.feedback_packet_count;
  const int64_t first_us = sorted.front().second.count();
  const int64_t ref_units = FloorDiv(first_us, TransportFeedback::kReferenceUnit.count());
  // The 24-bit field wraps; the deltas are taken from the unwrapped value.
  fb.reference_time = wire::SignExtend24(static_cast<uint32_t>(ref_units) & 0xFFFFFF);
  const int64_t ref_us = ref_units * TransportFeedback::kReferenceUnit.count();

  std::vector<TwccSymbol> symbols;
  symbols.reserve(count);
  fb.packets.reserve(count);
  int64_t previous_ticks = 0;
  size_t next = 0;
  for (uint32_t offset = 0; offset < count; ++offset) {
    TwccPacketStatus status;
    status.sequence_number = static_cast<uint16_t>(base + offset);
    if (sorted[next].first != offset) {
      symbols.push_back(TwccSymbol::kNotReceived);
      fb.packets.push_back(status);
      continue;
    }
    const int64_t ticks =
        FloorDiv(sorted[next].second.count() - ref_us, TransportFeedback::kDeltaUnit.count());
    ++next;
    const int64_t delta = ticks - previous_ticks;
    previous_ticks = ticks;
    if (delta < kMinLargeTicks || delta > kMaxLargeTicks) {
      return Fail(Error::New(
          Sprintf("rtcp: transport feedback arrival of %d gap %dus does not fit a receive delta",
                  status.sequence_number, delta * TransportFeedback::kDeltaUnit.count())));
    }
    status.received = true;
    status.delta = delta * TransportFeedback::kDeltaUnit;
    symbols.push_back(delta >= 0 && delta <= kMaxSmallTicks ? TwccSymbol::kSmallDelta
                                                            : TwccSymbol::kLargeDelta);
    fb.packets.push_back(status);
  }
  fb.chunks = EncodeChunks(symbols);
  return fb;
}

std::vector<TwccArrival> ReceivedArrivals(const TransportFeedback& fb) {
  std::vector<TwccArrival> out;
  microseconds at = fb.ReferenceTime();
  for (const TwccPacketStatus& p : fb.packets) {
    if (!p.received) continue;
    at += p.delta;
    out.push_back({p.sequence_number, at});
  }
  return out;
}

}  // namespace qv::rtc::rtcp
