#include "rtc/rtp/nal_packetizer.h"

#include <algorithm>

#include "core/format.h"
#include "rtc/rtp/byte_io.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/h265_packetizer.h"

namespace qv::rtc::rtp::internal {
namespace {

using Nal = std::span<const uint8_t>;

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

const char* Name(NalCodec codec) { return codec == NalCodec::kH264 ? "h264" : "h265"; }

std::size_t HeaderSize(NalCodec codec) { return codec == NalCodec::kH264 ? 1 : 2; }

uint8_t NalType(NalCodec codec, const uint8_t* header) {
  return codec == NalCodec::kH264 ? header[0] & 0x1f : (header[0] >> 1) & 0x3f;
}

uint8_t AggregationType(NalCodec codec) { return codec == NalCodec::kH264 ? kH264StapA : kH265Ap; }
uint8_t FuType(NalCodec codec) { return codec == NalCodec::kH264 ? kH264FuA : kH265Fu; }

// Types that travel as single NAL unit packets.
bool IsSingleNalType(NalCodec codec, uint8_t type) {
  return codec == NalCodec::kH264 ? type >= 1 && type <= 23 : type <= 47;
}

Result<void> CheckNal(NalCodec codec, Nal nal) {
  if (nal.size() < HeaderSize(codec)) {
    return Fail(
        Errorf("%s: NAL unit of %d bytes is shorter than its header", Name(codec), nal.size()));
  }
  const uint8_t type = NalType(codec, nal.data());
  if (!IsSingleNalType(codec, type)) {
    return Fail(Errorf("%s: NAL unit type %d cannot be sent", Name(codec), type));
  }
  return {};
}

// The payload header of an aggregation packet: F is set when any unit's F
// is; H.264 takes the highest NRI, H.265 the lowest layer id and temporal id
// (RFC 6184 §5.7, RFC 7798 §4.4.2).
void AppendAggregationHeader(NalCodec codec, std::span<const Nal> nals, std::vector<uint8_t>& out) {
  if (codec == NalCodec::kH264) {
    uint8_t f = 0, nri = 0;
    for (const Nal& nal : nals) {
      f |= nal[0] & 0x80;
      nri = std::max<uint8_t>(nri, nal[0] & 0x60);
    }
    out.push_back(static_cast<uint8_t>(f | nri | kH264StapA));
    return;
  }
  uint8_t f = 0, layer = 0x3f, tid = 7;
  for (const Nal& nal : nals) {
    f |= nal[0] & 0x80;
    layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((nal[0] & 1) << 5) | (nal[1] >> 3)));
    tid = std::min<uint8_t>(tid, nal[1] & 0x07);
  }
  out.push_back(static_cast<uint8_t>(f | (kH265Ap << 1) | (layer >> 5)));
  out.push_back(static_cast<uint8_t>(((layer & 0x1f) << 3) | tid));
}

// Payload header and FU header of one fragment of `nal`.
void AppendFuHeaders(NalCodec codec, Nal nal, bool first, bool last, std::vector<uint8_t>& out) {
  const uint8_t se = static_cast<uint8_t>((first ? kFuStart : 0) | (last ? kFuEnd : 0));
  if (codec == NalCodec::kH264) {
    out.push_back(static_cast<uint8_t>((nal[0] & 0xe0) | kH264FuA));
    out.push_back(static_cast<uint8_t>(se | (nal[0] & 0x1f)));
    return;
  }
  out.push_back(static_cast<uint8_t>((nal[0] & 0x81) | (kH265Fu << 1)));
  out.push_back(nal[1]);
  out.push_back(static_cast<uint8_t>(se | ((nal[0] >> 1) & 0x3f)));
}

// Splits a NAL unit into fragments of near-equal size, so that the last one
// is not a runt that costs a packet's overhead for a few bytes.
void Fragment(NalCodec codec, Nal nal, std::size_t max_payload_size, std::vector<Payload>& out) {
  const std::size_t hs = HeaderSize(codec);
  const Nal data = nal.subspan(hs);
  const std::size_t room = max_payload_size - hs - 1;
  const std::size_t count = (data.size() + room - 1) / room;
  const std::size_t base = data.size() / count;
  const std::size_t extra = data.size() % count;
  std::size_t offset = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size = base + (k < extra ? 1 : 0);
    Payload& p = out.emplace_back();
    p.data.reserve(hs + 1 + size);
    AppendFuHeaders(codec, nal, k == 0, k + 1 == count, p.data);
    p.data.insert(p.data.end(), data.begin() + offset, data.begin() + offset + size);
    offset += size;
  }
}

void AppendNal(std::vector<uint8_t>& out, Nal nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

Result<std::vector<Payload>> PacketizeNals(NalCodec codec, std::span<const uint8_t> frame,
                                           std::size_t max_payload_size) {
  const std::size_t hs = HeaderSize(codec);
  // The smallest fragment: payload header, FU header, one byte.
  if (max_payload_size < hs + 2) {
    return Fail(Errorf("%s: max payload size %d too small", Name(codec), max_payload_size));
  }
  auto split = SplitAnnexB(frame);
  if (!split) return Fail(split.error());
  const std::vector<Nal>& nals = *split;
  if (nals.empty()) return Fail(Errorf("%s: frame without NAL units", Name(codec)));
  for (const Nal& nal : nals) {
    if (auto r = CheckNal(codec, nal); !r) return Fail(r.error());
  }

  std::vector<Payload> out;
  std::size_t i = 0;
  while (i < nals.size()) {
    if (nals[i].size() > max_payload_size) {
      Fragment(codec, nals[i], max_payload_size, out);
      ++i;
      continue;
    }
    // Aggregate the run of following units that fits one packet and whose
    // sizes fit the 16-bit size fields.
    auto fits = [](Nal nal) { return nal.size() <= 0xffff; };
    std::size_t aggregate_size = hs + 2 + nals[i].size();
    std::size_t j = i + 1;
    while (fits(nals[i]) && j < nals.size() && fits(nals[j]) &&
           aggregate_size + 2 + nals[j].size() <= max_payload_size) {
      aggregate_size += 2 + nals[j].size();
      ++j;
    }
    Payload& p = out.emplace_back();
    if (j - i == 1 || aggregate_size > max_payload_size) {
      p.data.assign(nals[i].begin(), nals[i].end());
      i += 1;
      continue;
    }
    p.data.reserve(aggregate_size);
    AppendAggregationHeader(codec, std::span<const Nal>(nals).subspan(i, j - i), p.data);
    for (; i < j; ++i) {
      Append16(p.data, static_cast<uint16_t>(nals[i].size()));
      p.data.insert(p.data.end(), nals[i].begin(), nals[i].end());
    }
  }
  out.back().marker = true;
  return out;
}

Result<std::vector<uint8_t>> DepacketizeNals(NalCodec codec,
                                             std::span<const std::span<const uint8_t>> payloads) {
  const char* name = Name(codec);
  const std::size_t hs = HeaderSize(codec);
  if (payloads.empty()) return Fail(Errorf("%s: frame without payloads", name));
  std::vector<uint8_t> out;
  // Exact unless aggregation packets add 2 bytes per unit.
  std::size_t estimate = 0;
  for (const auto& payload : payloads) estimate += payload.size() + sizeof kStartCode;
  out.reserve(estimate);
  bool in_fu = false;
  uint8_t fu_type = 0;
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    const auto payload = payloads[index];
    if (payload.size() < hs) return Fail(Errorf("%s: payload %d is empty", name, index));
    const uint8_t type = NalType(codec, payload.data());
    if (in_fu && type != FuType(codec)) {
      return Fail(Errorf("%s: fragmented NAL unit ends without its last fragment", name));
    }
    if (IsSingleNalType(codec, type)) {
      AppendNal(out, payload);
    } else if (type == AggregationType(codec)) {
      std::size_t offset = hs;
      if (offset == payload.size()) return Fail(Errorf("%s: empty aggregation packet", name));
      while (offset < payload.size()) {
        if (payload.size() - offset < 2) {
          return Fail(Errorf("%s: truncated aggregation unit size", name));
        }
        const std::size_t size = Read16(payload.data() + offset);
        offset += 2;
        if (size < hs || size > payload.size() - offset) {
          return Fail(Errorf("%s: aggregation unit of %d bytes in %d remaining", name, size,
                             payload.size() - offset));
        }
        AppendNal(out, payload.subspan(offset, size));
        offset += size;
      }
    } else if (type == FuType(codec)) {
      if (payload.size() < hs + 2) return Fail(Errorf("%s: truncated fragmentation unit", name));
      const uint8_t fu = payload[hs];
      const bool start = (fu & kFuStart) != 0;
      const bool end = (fu & kFuEnd) != 0;
      const uint8_t this_type = codec == NalCodec::kH264 ? fu & 0x1f : fu & 0x3f;
      if (start && end) return Fail(Errorf("%s: fragmentation unit both starts and ends", name));
      if (start) {
        if (in_fu)
          return Fail(Errorf("%s: fragmented NAL unit ends without its last fragment", name));
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        if (codec == NalCodec::kH264) {
          out.push_back(static_cast<uint8_t>((payload[0] & 0xe0) | this_type));
        } else {
          out.push_back(static_cast<uint8_t>((payload[0] & 0x81) | (this_type << 1)));
          out.push_back(payload[1]);
        }
        in_fu = true;
        fu_type = this_type;
      } else if (!in_fu) {
        return Fail(Errorf("%s: fragment without the start of its NAL unit", name));
      } else if (this_type != fu_type) {
        return Fail(Errorf("%s: fragment of NAL type %d inside a NAL unit of type %d", name,
                           this_type, fu_type));
      }
      out.insert(out.end(), payload.begin() + hs + 1, payload.end());
      if (end) in_fu = false;
    } else {
      return Fail(Errorf("%s: unsupported payload type %d", name, type));
    }
  }
  if (in_fu) return Fail(Errorf("%s: fragmented NAL unit ends without its last fragment", name));
  return out;
}

}  // namespace qv::rtc::rtp::internal
