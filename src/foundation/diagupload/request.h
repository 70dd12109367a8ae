// A diagnostics request as the signaling client hands it over, and the rules
// that decide whether it can be served.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::diagupload {

using WallTime = std::chrono::system_clock::time_point;

// Filled from the "diag_upload_request" payload (keys in brackets).
struct Request {
  std::string session_id;          // ("session_id")
  std::string report_id;           // the service's report id, a UUID ("report_id")
  std::string upload_token;        // one-use credential ("upload_token"); never logged
  WallTime expires_at{};           // ("expires_at"); the zero time_point is "no expiry given"
  std::int64_t max_bytes = 0;      // budget of the uncompressed snapshot ("max_bytes")
  std::int64_t since_seconds = 0;  // how far back the snapshot reaches ("since_seconds")
  std::string trigger;             // "manual" or "auto" ("trigger")

  bool operator==(const Request&) const = default;
};

inline constexpr std::int64_t kMaxSnapshotBytes = 64 << 20;  // 67108864
inline constexpr std::int64_t kMaxSinceSeconds = 86400;

// The UUID spellings the service may use: 36 characters with '-' at offsets
// 8, 13, 18 and 23 and hex digits (either case) elsewhere; 32 hex digits; 38
// characters whose middle 36 are the first form (the outer two are not
// looked at, so "{...}" passes); "urn:uuid:" in any case followed by the
// first form. Version and variant are not examined.
bool IsUUID(std::string_view s);

// Both ids are UUIDs, the token is not blank, `now` is before a non-zero
// expiry, 0 < max_bytes <= 64 MiB, 0 < since_seconds <= 86400, and the
// trigger is exactly "manual" or "auto".
bool Valid(const Request& r, WallTime now);

// api_base + "/api/diagnostics/reports/" + the report id escaped as one path
// segment + "/host".
std::string ReportURL(std::string_view api_base, std::string_view report_id);

}  // namespace qv::diagupload
