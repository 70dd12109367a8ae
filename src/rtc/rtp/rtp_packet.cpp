#include "rtc/rtp/rtp_packet.h"

#include <algorithm>
#include <bitset>
#include <cstring>

#include "core/format.h"
#include "rtc/rtp/byte_io.h"

namespace qv::rtc::rtp {
namespace {

using internal::Read16;
using internal::Read32;
using internal::Write16;
using internal::Write32;

constexpr uint8_t kVersion = 2;

std::size_t ElementsSize(const std::vector<ExtensionElement>& elements, ExtensionForm form) {
  const std::size_t per_element = form == ExtensionForm::kOneByte ? 1 : 2;
  std::size_t size = 0;
  for (const auto& e : elements) size += per_element + e.value.size();
  return size;
}

std::size_t PadTo4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Bytes of the extension block after the 4-byte profile/length word.
std::size_t ExtensionBodySize(const RtpHeader& h) {
  if (h.raw_extension) return h.raw_extension->data.size();
  return PadTo4(ElementsSize(h.extensions, h.Form()) + h.extension_padding);
}

bool HasExtensionBlock(const RtpHeader& h) {
  return h.raw_extension.has_value() || !h.extensions.empty() || h.extension_padding > 0;
}

Result<void> ParseElements(std::span<const uint8_t> body, bool one_byte,
                           std::vector<ExtensionElement>& out) {
  std::bitset<256> seen;
  std::size_t i = 0;
  while (i < body.size()) {
    uint8_t id = 0;
    std::size_t len = 0;
    if (one_byte) {
      const uint8_t b = body[i];
      // Id 0 is padding between elements; its length bits mean nothing
      // (a sender must write 0, a receiver skips the byte whatever they say).
      if ((b >> 4) == 0) {
        ++i;
        continue;
      }
      id = b >> 4;
      // RFC 8285: id 15 is reserved; processing stops there.
      if (id == 15) break;
      len = (b & 0x0f) + 1u;
      ++i;
    } else {
      id = body[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (body.size() - i < 2) return Fail(Error::New("rtp: truncated two-byte extension element"));
      len = body[i + 1];
      i += 2;
    }
    if (body.size() - i < len) {
      return Fail(Errorf("rtp: extension element %d runs past the extension block", id));
    }
    if (seen.test(id)) return Fail(Errorf("rtp: duplicate extension element %d", id));
    seen.set(id);
    out.push_back({id, std::vector<uint8_t>(body.begin() + i, body.begin() + i + len)});
    i += len;
  }
  return {};
}

Result<void> ValidateHeader(const RtpHeader& h) {
  if (h.payload_type > 127) return Fail(Errorf("rtp: payload type %d above 127", h.payload_type));
  if (h.csrcs.size() > kMaxCsrcs) return Fail(Errorf("rtp: %d CSRCs, at most 15", h.csrcs.size()));
  if (h.raw_extension) {
    if (!h.extensions.empty()) {
      return Fail(Error::New("rtp: a raw extension and RFC 8285 elements in one header"));
    }
    if (h.raw_extension->data.size() % 4 != 0 || h.raw_extension->data.size() / 4 > 0xffff) {
      return Fail(Errorf("rtp: raw extension of %d bytes is not a whole number of words",
                         h.raw_extension->data.size()));
    }
    if (h.extension_padding > 0) {
      return Fail(Error::New("rtp: extension padding beside a raw extension"));
    }
    return {};
  }
  if (PadTo4(ElementsSize(h.extensions, h.Form()) + h.extension_padding) / 4 > 0xffff) {
    return Fail(Errorf("rtp: extension padding of %d bytes overflows the block's length",
                       h.extension_padding));
  }
  std::bitset<256> seen;
  for (const auto& e : h.extensions) {
    if (e.id == 0) return Fail(Error::New("rtp: extension id 0"));
    if (e.value.size() > kMaxTwoByteValueSize) {
      return Fail(Errorf("rtp: extension %d value of %d bytes", e.id, e.value.size()));
    }
    if (seen.test(e.id)) return Fail(Errorf("rtp: duplicate extension element %d", e.id));
    seen.set(e.id);
  }
  return {};
}

}  // namespace

std::optional<std::span<const uint8_t>> RtpHeader::GetExtension(uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) return std::span<const uint8_t>(e.value);
  }
  return std::nullopt;
}

Result<void> RtpHeader::SetExtension(uint8_t id, std::span<const uint8_t> value) {
  if (id == 0) return Fail(Error::New("rtp: extension id 0"));
  if (value.size() > kMaxTwoByteValueSize) {
    return Fail(Errorf("rtp: extension %d value of %d bytes", id, value.size()));
  }
  if (raw_extension) {
    return Fail(Errorf("rtp: header carries extension profile 0x%04x", raw_extension->profile));
  }
  for (auto& e : extensions) {
    if (e.id == id) {
      e.value.assign(value.begin(), value.end());
      return {};
    }
  }
  extensions.push_back({id, std::vector<uint8_t>(value.begin(), value.end())});
  return {};
}

bool RtpHeader::RemoveExtension(uint8_t id) {
  return std::erase_if(extensions, [id](const ExtensionElement& e) { return e.id == id; }) > 0;
}

ExtensionForm RtpHeader::Form() const {
  if (extensions.empty()) return ExtensionForm::kNone;
  for (const auto& e : extensions) {
    if (e.id > kMaxOneByteId || e.value.empty() || e.value.size() > kMaxOneByteValueSize) {
      return ExtensionForm::kTwoByte;
    }
  }
  return ExtensionForm::kOneByte;
}

std::size_t RtpHeader::Size() const {
  std::size_t size = kFixedHeaderSize + 4 * csrcs.size();
  if (HasExtensionBlock(*this)) size += 4 + ExtensionBodySize(*this);
  return size;
}

Result<RtpView> ParseRtp(std::span<const uint8_t> packet) {
  const std::size_t size = packet.size();
  if (size < kFixedHeaderSize) {
    return Fail(Errorf("rtp: packet of %d bytes is shorter than the fixed header", size));
  }
  const uint8_t* p = packet.data();
  const uint8_t version = p[0] >> 6;
  if (version != kVersion) return Fail(Errorf("rtp: version %d", version));
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const std::size_t csrc_count = p[0] & 0x0f;

  RtpView view;
  RtpHeader& h = view.header;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.sequence_number = Read16(p + 2);
  h.timestamp = Read32(p + 4);
  h.ssrc = Read32(p + 8);

  std::size_t offset = kFixedHeaderSize;
  if (size - offset < 4 * csrc_count) {
    return Fail(Errorf("rtp: %d CSRCs run past the end of a %d-byte packet", csrc_count, size));
  }
  h.csrcs.reserve(csrc_count);
  for (std::size_t i = 0; i < csrc_count; ++i, offset += 4) h.csrcs.push_back(Read32(p + offset));

  if (extension) {
    if (size - offset < 4) return Fail(Error::New("rtp: truncated header extension"));
    const uint16_t profile = Read16(p + offset);
    const std::size_t body_size = std::size_t{Read16(p + offset + 2)} * 4;
    offset += 4;
    if (size - offset < body_size) {
      return Fail(Errorf("rtp: header extension of %d bytes runs past the end", body_size));
    }
    const auto body = packet.subspan(offset, body_size);
    if (profile == kOneByteProfile || (profile & 0xfff0) == kTwoByteProfile) {
      const bool one_byte = profile == kOneByteProfile;
      if (auto r = ParseElements(body, one_byte, h.extensions); !r) {
        return Fail(r.error());
      }
      const std::size_t used = PadTo4(
          ElementsSize(h.extensions, one_byte ? ExtensionForm::kOneByte : ExtensionForm::kTwoByte));
      if (body_size > used) h.extension_padding = body_size - used;
    } else {
      h.raw_extension = RawExtension{profile, std::vector<uint8_t>(body.begin(), body.end())};
    }
    offset += body_size;
  }

  std::size_t end = size;
  if (padding) {
    if (end == offset) return Fail(Error::New("rtp: padding bit set without padding"));
    const uint8_t count = p[size - 1];
    if (count == 0) return Fail(Error::New("rtp: padding count 0"));
    if (count > end - offset) {
      return Fail(Errorf("rtp: padding of %d bytes exceeds the %d bytes after the header", count,
                         end - offset));
    }
    end -= count;
    view.padding_size = count;
  }
  view.payload = packet.subspan(offset, end - offset);
  return view;
}

Result<RtpPacket> ParseRtpPacket(std::span<const uint8_t> packet) {
  auto view = ParseRtp(packet);
  if (!view) return Fail(view.error());
  RtpPacket out;
  out.header = std::move(view->header);
  out.payload.assign(view->payload.begin(), view->payload.end());
  out.padding_size = view->padding_size;
  return out;
}

Result<std::size_t> SerializeRtpHeader(const RtpHeader& h, bool has_padding,
                                       std::span<uint8_t> out) {
  if (auto r = ValidateHeader(h); !r) return Fail(r.error());
  const std::size_t size = h.Size();
  if (out.size() < size) {
    return Fail(Errorf("rtp: header of %d bytes does not fit %d", size, out.size()));
  }
  uint8_t* p = out.data();
  const bool extension = HasExtensionBlock(h);
  p[0] = static_cast<uint8_t>((kVersion << 6) | (has_padding ? 0x20 : 0) | (extension ? 0x10 : 0) |
                              h.csrcs.size());
  p[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | h.payload_type);
  Write16(p + 2, h.sequence_number);
  Write32(p + 4, h.timestamp);
  Write32(p + 8, h.ssrc);
  std::size_t offset = kFixedHeaderSize;
  for (uint32_t csrc : h.csrcs) {
    Write32(p + offset, csrc);
    offset += 4;
  }
  if (!extension) return offset;

  const std::size_t body_size = ExtensionBodySize(h);
  Write16(p + offset + 2, static_cast<uint16_t>(body_size / 4));
  uint8_t* body = p + offset + 4;
  if (h.raw_extension) {
    Write16(p + offset, h.raw_extension->profile);
    if (body_size > 0) std::memcpy(body, h.raw_extension->data.data(), body_size);
    return offset + 4 + body_size;
  }
  const bool one_byte = h.Form() == ExtensionForm::kOneByte;
  Write16(p + offset, one_byte ? kOneByteProfile : kTwoByteProfile);
  std::size_t i = 0;
  for (const auto& e : h.extensions) {
    if (one_byte) {
      body[i++] = static_cast<uint8_t>((e.id << 4) | (e.value.size() - 1));
    } else {
      body[i++] = e.id;
      body[i++] = static_cast<uint8_t>(e.value.size());
    }
    if (!e.value.empty()) std::memcpy(body + i, e.value.data(), e.value.size());
    i += e.value.size();
  }
  std::fill(body + i, body + body_size, 0);
  return offset + 4 + body_size;
}

Result<std::size_t> SerializeRtp(const RtpPacket& packet, std::span<uint8_t> out) {
  const std::size_t total = packet.Size();
  if (out.size() < total) {
    return Fail(Errorf("rtp: packet of %d bytes does not fit %d", total, out.size()));
  }
  auto header = SerializeRtpHeader(packet.header, packet.padding_size > 0, out);
  if (!header) return Fail(header.error());
  uint8_t* p = out.data() + *header;
  if (!packet.payload.empty()) std::memcpy(p, packet.payload.data(), packet.payload.size());
  p += packet.payload.size();
  if (packet.padding_size > 0) {
    std::fill(p, p + packet.padding_size - 1, 0);
    p[packet.padding_size - 1] = packet.padding_size;
  }
  return total;
}

Result<std::vector<uint8_t>> SerializeRtp(const RtpPacket& packet) {
  std::vector<uint8_t> out(packet.Size());
  auto n = SerializeRtp(packet, out);
  if (!n) return Fail(n.error());
  return out;
}

}  // namespace qv::rtc::rtp
