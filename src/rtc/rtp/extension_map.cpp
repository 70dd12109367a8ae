#include "rtc/rtp/extension_map.h"

#include <utility>

#include "core/format.h"
#include "rtc/rtp/byte_io.h"

namespace qv::rtc::rtp {
namespace {

constexpr std::pair<ExtensionType, std::string_view> kKnown[] = {
    {ExtensionType::kTransportWideCc, kTransportWideCcUri},
    {ExtensionType::kAbsSendTime, kAbsSendTimeUri},
    {ExtensionType::kSdesMid, kSdesMidUri},
    {ExtensionType::kRtpStreamId, kRtpStreamIdUri},
    {ExtensionType::kRepairedRtpStreamId, kRepairedRtpStreamIdUri},
    {ExtensionType::kPlayoutDelay, kPlayoutDelayUri},
    {ExtensionType::kVideoOrientation, kVideoOrientationUri},
    {ExtensionType::kAudioLevel, kAudioLevelUri},
    {ExtensionType::kTimeOffset, kTimeOffsetUri},
    {ExtensionType::kAbsCaptureTime, kAbsCaptureTimeUri},
    {ExtensionType::kVideoContentType, kVideoContentTypeUri},
    {ExtensionType::kVideoTiming, kVideoTimingUri},
};

Result<uint8_t> RequireId(const ExtensionMap& map, ExtensionType type) {
  auto id = map.IdOf(type);
  if (!id) return Fail(Errorf("rtp: extension %s not negotiated", ExtensionUri(type)));
  return *id;
}

}  // namespace

ExtensionType ExtensionTypeFromUri(std::string_view uri) {
  for (const auto& [type, known] : kKnown) {
    if (known == uri) return type;
  }
  return ExtensionType::kUnknown;
}

std::string_view ExtensionUri(ExtensionType type) {
  for (const auto& [known_type, uri] : kKnown) {
    if (known_type == type) return uri;
  }
  return {};
}

Result<ExtensionMap> ExtensionMap::FromExtmaps(std::span<const sdp::Extmap> rows) {
  ExtensionMap map;
  for (const auto& row : rows) {
    if (auto r = map.Register(row.id, row.uri); !r) return Fail(r.error());
  }
  return map;
}

Result<void> ExtensionMap::Register(int id, std::string_view uri) {
  if (id < 1 || id > 255) return Fail(Errorf("rtp: extension id %d outside 1..255", id));
  if (uri.empty()) return Fail(Errorf("rtp: extension id %d without a URI", id));
  std::string& slot = uris_[static_cast<std::size_t>(id)];
  if (!slot.empty()) {
    if (slot == uri) return {};
    return Fail(Errorf("rtp: extension id %d mapped to both %s and %s", id, slot, uri));
  }
  const ExtensionType type = ExtensionTypeFromUri(uri);
  if (type != ExtensionType::kUnknown) {
    uint8_t& type_id = type_ids_[static_cast<std::size_t>(type)];
    if (type_id != 0) {
      return Fail(Errorf("rtp: extension %s mapped to both id %d and %d", uri, type_id, id));
    }
    type_id = static_cast<uint8_t>(id);
  }
  slot.assign(uri);
  ++count_;
  return {};
}

std::optional<uint8_t> ExtensionMap::IdOf(ExtensionType type) const {
  if (type == ExtensionType::kUnknown || type == ExtensionType::kCount) return std::nullopt;
  const uint8_t id = type_ids_[static_cast<std::size_t>(type)];
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<uint8_t> ExtensionMap::IdOf(std::string_view uri) const {
  for (std::size_t id = 1; id < uris_.size(); ++id) {
    if (!uris_[id].empty() && uris_[id] == uri) return static_cast<uint8_t>(id);
  }
  return std::nullopt;
}

std::optional<std::string_view> ExtensionMap::UriOf(uint8_t id) const {
  if (uris_[id].empty()) return std::nullopt;
  return uris_[id];
}

ExtensionType ExtensionMap::TypeOf(uint8_t id) const {
  return uris_[id].empty() ? ExtensionType::kUnknown : ExtensionTypeFromUri(uris_[id]);
}

Result<void> SetTransportSequenceNumber(RtpHeader& header, const ExtensionMap& map, uint16_t seq) {
  auto id = RequireId(map, ExtensionType::kTransportWideCc);
  if (!id) return Fail(id.error());
  uint8_t value[2];
  internal::Write16(value, seq);
  return header.SetExtension(*id, value);
}

Result<std::optional<uint16_t>> GetTransportSequenceNumber(const RtpHeader& header,
                                                           const ExtensionMap& map) {
  auto id = map.IdOf(ExtensionType::kTransportWideCc);
  if (!id) return std::nullopt;
  auto value = header.GetExtension(*id);
  if (!value) return std::nullopt;
  if (value->size() != 2) {
    return Fail(Errorf("rtp: transport-wide sequence number of %d bytes", value->size()));
  }
  return internal::Read16(value->data());
}

std::optional<uint16_t> TransportSequenceNumberAt(const RtpHeader& header, uint8_t id) {
  auto value = header.GetExtension(id);
  if (!value || value->size() != 2) return std::nullopt;
  return internal::Read16(value->data());
}

Result<void> SetMid(RtpHeader& header, const ExtensionMap& map, std::string_view mid) {
  if (mid.empty() || mid.size() > kMaxMidSize) {
    return Fail(Errorf("rtp: mid of %d bytes, want 1..255", mid.size()));
  }
  auto id = RequireId(map, ExtensionType::kSdesMid);
  if (!id) return Fail(id.error());
  return header.SetExtension(
      *id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mid.data()), mid.size()));
}

Result<std::optional<std::string>> GetMid(const RtpHeader& header, const ExtensionMap& map) {
  auto id = map.IdOf(ExtensionType::kSdesMid);
  if (!id) return std::nullopt;
  auto value = header.GetExtension(*id);
  if (!value) return std::nullopt;
  // Senders may pad the one-byte form with trailing zeros (RFC 8843 §15).
  std::size_t size = value->size();
  while (size > 0 && (*value)[size - 1] == 0) --size;
  if (size == 0) return Fail(Error::New("rtp: empty mid"));
  return std::string(reinterpret_cast<const char*>(value->data()), size);
}

Result<void> SetAbsSendTime(RtpHeader& header, const ExtensionMap& map, uint64_t send_time_us) {
  auto id = RequireId(map, ExtensionType::kAbsSendTime);
  if (!id) return Fail(id.error());
  // 6.18 fixed point wraps every 64 s; reducing first keeps the shift in range.
  const uint64_t us = send_time_us % 64'000'000;
  const uint64_t fixed = ((us << 18) / 1'000'000) & 0xffffff;
  uint8_t value[3];
  internal::Write24(value, static_cast<uint32_t>(fixed));
  return header.SetExtension(*id, value);
}

Result<std::optional<uint32_t>> GetAbsSendTime(const RtpHeader& header, const ExtensionMap& map) {
  auto id = map.IdOf(ExtensionType::kAbsSendTime);
  if (!id) return std::nullopt;
  auto value = header.GetExtension(*id);
  if (!value) return std::nullopt;
  if (value->size() != 3) return Fail(Errorf("rtp: abs-send-time of %d bytes", value->size()));
  return internal::Read24(value->data());
}

}  // namespace qv::rtc::rtp
