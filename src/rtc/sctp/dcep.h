// The Data Channel Establishment Protocol (RFC 8832) on the wire, and the
// payload protocol identifiers of RFC 8831. Pure functions: no state, no
// threads, so a fuzzer and a table of cases drive them directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qv::rtc::sctp {

// SCTP payload protocol identifiers (RFC 8831 §8, RFC 8832 §8.1).
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// The priority RFC 8832 §5.1 calls "normal".
inline constexpr uint16_t kDcepPriorityNormal = 256;

enum class DcepReliability : uint8_t {
  kReliable,     // every message is retransmitted until acknowledged
  kRetransmits,  // the parameter is the number of retransmissions
  kLifetime,     // the parameter is a lifetime in milliseconds
};

// DATA_CHANNEL_OPEN (RFC 8832 §5.1).
struct DcepOpen {
  bool ordered = true;
  DcepReliability reliability = DcepReliability::kReliable;
  uint32_t reliability_parameter = 0;
  uint16_t priority = kDcepPriorityNormal;
  std::string label;
  std::string protocol;

  bool operator==(const DcepOpen&) const = default;
};

// DATA_CHANNEL_ACK (RFC 8832 §5.2).
struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Every message ParseDcep refuses wraps this error.
const Error& ErrMalformedDcep();

// Reads one DCEP message. Anything but an exact OPEN or ACK is refused: a
// short message, lengths that do not add up to the message size, an unknown
// message or channel type.
Result<DcepMessage> ParseDcep(std::span<const uint8_t> bytes);

// The OPEN message; fails when the label or protocol is longer than 65535
// bytes, which its 16-bit length fields cannot carry.
Result<std::vector<uint8_t>> SerializeDcepOpen(const DcepOpen& open);

std::vector<uint8_t> SerializeDcepAck();

}  // namespace qv::rtc::sctp
