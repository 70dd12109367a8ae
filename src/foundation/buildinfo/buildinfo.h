// Which build is running, and whether the service offers a newer one.
//
// The identity comes from stamps the build writes into the program (see
// CMakeLists.txt): a build without stamps, or with stamps that disagree, is a
// development build. It is fully usable, reads "dev" as its version and never
// checks for updates.
//
// The update check asks the service's web origin (derived from the signaling
// URL) for the metadata of the latest artifact of this program's kind, and
// offers it only when every field is what this program expects, the build is
// newer than the running one and its download path is the official one.
//
// Everything here is stateless apart from constant tables; any thread may
// call it. CheckForPlatform blocks for up to its time-out.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace qv::buildinfo {

inline constexpr std::string_view kProduct = "Quorvane";
inline constexpr std::string_view kDevVersion = "dev";

// The identity of a build. JSON (ToJSON): "product", "version", "buildId",
// "buildTimeUtc", "platform", "arch", "development", in that order.
struct Version {
  std::string product;
  std::string version;         // the build id, or "dev"
  std::string build_id;        // "20261211T111005Z"; empty for a development build
  std::string build_time_utc;  // "2026-12-11T11:10:05Z"; empty for a development build
  std::string platform;        // the operating system built for: "linux"
  std::string arch;            // the processor architecture built for: "amd64"
  bool development = false;

  bool operator==(const Version&) const = default;
};

// The running build. Never fails.
Version Current();

nlohmann::ordered_json ToJSON(const Version& v);

// Fixed errors of ParseStamp.
const Error& ErrInvalidBuildID();     // "invalid build id"
const Error& ErrInvalidBuildTime();   // "invalid build time"
const Error& ErrBuildTimeNotUTC();    // "build time is not UTC"
const Error& ErrBuildTimeMismatch();  // "build time and id disagree"

// Checks a build time ("2026-12-11T11:10:05Z", RFC 3339 written with "Z",
// a fraction of a second allowed) against a build id ("20261211T111005Z", the
// same second) and returns the time.
Result<std::chrono::system_clock::time_point> ParseStamp(std::string_view build_time,
                                                         std::string_view build_id);

// Fixed errors of OriginFromWebSocket.
const Error& ErrInvalidBackendEndpoint();    // "invalid backend endpoint"
const Error& ErrUnsupportedBackendScheme();  // "unsupported backend scheme"
const Error& ErrUnexpectedBackendPath();     // "unexpected backend path"

// The service's web origin for a signaling URL: "wss://h:8443/ws" gives
// "https://h:8443", "ws://h/ws" gives "http://h". The path must be exactly
// "/ws", without query or fragment.
Result<std::string> OriginFromWebSocket(std::string_view signaling_url);

// The result of an update check. JSON (ToJSON): "available", then "version"
// and "downloadUrl", each left out when empty.
struct UpdateInfo {
  bool available = false;
  std::string version;       // the newer build's id
  std::string download_url;  // absolute official download URL of that build

  bool operator==(const UpdateInfo&) const = default;
};

nlohmann::ordered_json ToJSON(const UpdateInfo& info);

// True only when `download_url` is exactly the official download URL of
// build `build_id` for `platform` on the origin of `signaling_url`.
bool ValidateOfficialDownloadURLForPlatform(std::string_view signaling_url,
                                            std::string_view build_id,
                                            std::string_view download_url,
                                            std::string_view platform);

// "/api/downloads/latest/" followed by the build's Windows artifact id
// ("windows-x64"): the fallback update metadata path.
std::string UpdateMetadataPath();

}  // namespace qv::buildinfo
