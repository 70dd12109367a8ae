// The records a browser enrollment hands to the host controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::enroll {

// Which answer page the loopback callback gets.
enum class PageResult : int {
  kDone = 0,
  kCancelled = 1,
  kRefused = 2,
};

// The optional company pin the browser carries back ("jf", "js", "jh", "jn").
struct FirmPin {
  std::string firm;       // fingerprint: 43 characters of unpadded base64url of 32 bytes
  std::uint64_t seq = 0;  // 1 to 2^53 - 1
  std::string head;       // fingerprint of the same form
  std::string nonce;      // 22 characters of unpadded base64url of 16 bytes
  bool operator==(const FirmPin&) const = default;
};

// The account the service names, shown to the user before completion; also
// the answer of a rotation start (without a pin).
struct Owner {
  std::string id;
  std::string label;
  // nullopt when the service gave no RFC 3339 time.
  std::optional<std::chrono::system_clock::time_point> since;
  bool scam_warning = false;
  std::optional<FirmPin> firm_pin;
  bool operator==(const Owner&) const = default;
};

// The completion answer, returned by Run and SendRotate. In the qv::enroll
// namespace this name hides qv::Result, which the package therefore always
// writes qualified.
struct EnrollResult {
  std::string computer_id;          // "computer_id"
  std::string owner_label;          // "owner_label"
  std::string owner_kind;           // "owner_kind": "firm" for a company owner
  std::string owner_id;             // "owner_id"; after Run, the owner the user accepted
  std::string link_issued_at;       // "link_issued_at"
  std::string link_signature;       // "link_signature"
  std::string link_nonce;           // in memory only: the nonce the completion was signed with
  std::optional<FirmPin> firm_pin;  // in memory only: from the browser callback
  bool operator==(const EnrollResult&) const = default;
};

// What ParseFirmPin makes of the callback's four texts.
struct FirmPinParse {
  bool acceptable = false;
  std::optional<FirmPin> pin;  // none when all four texts are empty
};

// The pin of the callback parameters "jf", "js", "jh" and "jn": no pin when
// all four are empty; otherwise jf and jh must be canonical fingerprints, jn
// a canonical nonce and js a decimal from 1 to 2^53 - 1 without leading zero.
FirmPinParse ParseFirmPin(std::string_view jf, std::string_view js, std::string_view jh,
                          std::string_view jn);

}  // namespace qv::enroll
