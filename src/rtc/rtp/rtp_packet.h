// RTP packets (RFC 3550) with RFC 8285 header extensions: strict parsing of
// what arrives from the network and serialization into a caller's buffer.
// Plain values; no thread affinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::rtc::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::size_t kMaxCsrcs = 15;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;
// The two-byte form is 0x100 in the top 12 bits; the low 4 are "appbits".
inline constexpr uint16_t kTwoByteProfile = 0x1000;
inline constexpr uint8_t kMaxOneByteId = 14;
inline constexpr std::size_t kMaxOneByteValueSize = 16;
inline constexpr std::size_t kMaxTwoByteValueSize = 255;

// One RFC 8285 element.
struct ExtensionElement {
  uint8_t id = 0;  // 1..255; the one-byte form carries 1..14
  std::vector<uint8_t> value;
  bool operator==(const ExtensionElement&) const = default;
};

// A header extension that is not RFC 8285 (another profile): kept opaque so
// that a packet passes through unchanged.
struct RawExtension {
  uint16_t profile = 0;
  std::vector<uint8_t> data;  // a multiple of 4 bytes
  bool operator==(const RawExtension&) const = default;
};

// Which RFC 8285 form a header's elements need.
enum class ExtensionForm { kNone, kOneByte, kTwoByte };

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;  // 0..127
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // RFC 8285 elements in wire order, ids unique.
  std::vector<ExtensionElement> extensions;
  // Set instead of `extensions` for a non-RFC 8285 extension profile.
  std::optional<RawExtension> raw_extension;
  // Zero octets after the elements (RFC 8285 padding, which every receiver
  // skips) beyond those that round the block to a word; parsing keeps the
  // whole words of it. A padding-only packet carries its bulk here, so that
  // it takes one sequence number per MTU rather than per 255 octets.
  std::size_t extension_padding = 0;

  // The element's value, or nullopt when the header has none with this id.
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  // Adds or replaces an element. Refuses id 0, a value over 255 bytes, and a
  // header that carries a raw (non-RFC 8285) extension.
  Result<void> SetExtension(uint8_t id, std::span<const uint8_t> value);
  // True when there was an element to remove.
  bool RemoveExtension(uint8_t id);

  // kTwoByte when an id is above 14 or a value is empty or longer than 16
  // bytes (the one-byte form cannot say either), kOneByte otherwise.
  ExtensionForm Form() const;

  // Bytes the header takes on the wire, including the extension block.
  std::size_t Size() const;

  bool operator==(const RtpHeader&) const = default;
};

// A packet as it is sent or received.
struct RtpPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;
  // Padding octets at the end, the count octet included: 0 for none, else
  // 1..255. Parsing drops their contents.
  uint8_t padding_size = 0;

  std::size_t Size() const { return header.Size() + payload.size() + padding_size; }

  bool operator==(const RtpPacket&) const = default;
};

// A parsed packet whose payload still refers into the received bytes.
struct RtpView {
  RtpHeader header;
  std::span<const uint8_t> payload;
  uint8_t padding_size = 0;
};

// Parses a received packet. Refuses versions other than 2, lengths that run
// past the end (CSRCs, extension, padding), a padding count of 0, malformed or
// duplicate RFC 8285 elements, and reserved id 15 in the one-byte form
// (which ends the element list as RFC 8285 asks).
Result<RtpView> ParseRtp(std::span<const uint8_t> packet);
Result<RtpPacket> ParseRtpPacket(std::span<const uint8_t> packet);

// Writes the header (with its extension block) into `out`; returns the bytes
// written. Refuses invalid fields (payload type over 127, more than 15 CSRCs,
// invalid or duplicate extension ids, a raw extension whose data is not a
// multiple of 4 bytes) and a buffer that is too small.
Result<std::size_t> SerializeRtpHeader(const RtpHeader& header, bool has_padding,
                                       std::span<uint8_t> out);

// Writes the whole packet into `out` (header, payload, padding); returns the
// bytes written.
Result<std::size_t> SerializeRtp(const RtpPacket& packet, std::span<uint8_t> out);
Result<std::vector<uint8_t>> SerializeRtp(const RtpPacket& packet);

}  // namespace qv::rtc::rtp
