#include "rtc/sctp/dcep.h"

#include <limits>

#include "core/format.h"

namespace qv::rtc::sctp {

namespace {

constexpr uint8_t kTypeOpen = 0x03;
constexpr uint8_t kTypeAck = 0x02;
constexpr size_t kOpenHeaderSize = 12;
// The channel type's high bit marks an unordered channel; the low bits
// choose the reliability (RFC 8832 §5.1).
constexpr uint8_t kUnorderedBit = 0x80;

uint16_t ReadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

Error Malformed(std::string detail) {
  return Error::Wrap("sctp: malformed DCEP message: " + detail, {ErrMalformedDcep()});
}

Result<DcepMessage> ParseOpen(std::span<const uint8_t> b) {
  if (b.size() < kOpenHeaderSize) {
    return Fail(Malformed(
        Sprintf("OPEN of %d bytes is shorter than its %d-byte header", b.size(), kOpenHeaderSize)));
  }
  DcepOpen open;
  const uint8_t channel_type = b[1];
  open.ordered = (channel_type & kUnorderedBit) == 0;
  switch (channel_type & ~kUnorderedBit) {
    case 0x00:
      open.reliability = DcepReliability::kReliable;
      break;
    case 0x01:
      open.reliability = DcepReliability::kRetransmits;
      break;
    case 0x02:
      open.reliability = DcepReliability::kLifetime;
      break;
    default:
      return Fail(Malformed(Sprintf("unknown channel type 0x%02x", channel_type)));
  }
  open.priority = ReadU16(b, 2);
  open.reliability_parameter = ReadU32(b, 4);
  const size_t label_size = ReadU16(b, 8);
  const size_t protocol_size = ReadU16(b, 10);
  if (kOpenHeaderSize + label_size + protocol_size != b.size()) {
    return Fail(
        Malformed(Sprintf("OPEN of %d bytes announces a %d-byte label and a %d-byte protocol",
                          b.size(), label_size, protocol_size)));
  }
  // RFC 8832 §5.1: the parameter of a reliable channel is to be ignored.
  if (open.reliability == DcepReliability::kReliable) open.reliability_parameter = 0;
  const auto* text = reinterpret_cast<const char*>(b.data()) + kOpenHeaderSize;
  open.label.assign(text, label_size);
  open.protocol.assign(text + label_size, protocol_size);
  return open;
}

}  // namespace

const Error& ErrMalformedDcep() {
  static const Error err = Error::New("sctp: malformed DCEP message");
  return err;
}

Result<DcepMessage> ParseDcep(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(Malformed("empty"));
  switch (bytes[0]) {
    case kTypeOpen:
      return ParseOpen(bytes);
    case kTypeAck:
      if (bytes.size() != 1) return Fail(Malformed(Sprintf("ACK of %d bytes", bytes.size())));
      return DcepAck{};
    default:
      return Fail(Malformed(Sprintf("unknown message type 0x%02x", bytes[0])));
  }
}

Result<std::vector<uint8_t>> SerializeDcepOpen(const DcepOpen& open) {
  constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max();
  if (open.label.size() > kMaxField) {
    return Fail(Error::New(
        Sprintf("sctp: label of %d bytes is longer than %d", open.label.size(), kMaxField)));
  }
  if (open.protocol.size() > kMaxField) {
    return Fail(Error::New(
        Sprintf("sctp: protocol of %d bytes is longer than %d", open.protocol.size(), kMaxField)));
  }
  uint8_t channel_type = 0x00;
  switch (open.reliability) {
    case DcepReliability::kReliable:
      channel_type = 0x00;
      break;
    case DcepReliability::kRetransmits:
      channel_type = 0x01;
      break;
    case DcepReliability::kLifetime:
      channel_type = 0x02;
      break;
  }
  if (!open.ordered) channel_type |= kUnorderedBit;
  std::vector<uint8_t> out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kTypeOpen);
  out.push_back(channel_type);
  PutU16(out, open.priority);
  PutU32(out, open.reliability == DcepReliability::kReliable ? 0 : open.reliability_parameter);
  PutU16(out, static_cast<uint16_t>(open.label.size()));
  PutU16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> SerializeDcepAck() { return {kTypeAck}; }

}  // namespace qv::rtc::sctp
