// The parts of the update check below CheckForPlatform: the artifact tables,
// the official download path, and the check itself with the reason for a
// refusal kept, for callers and tests that need more than "not available".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/fetch.h"

namespace qv::buildinfo {

// What this program expects of its own downloadable artifact.
struct ArtifactSpec {
  std::string id;
  std::string kind;
  std::string platform;
  std::string arch;
  std::string file_name;
};

// The service's latest-artifact metadata. JSON: "id", "kind", "platform",
// "arch", "build_id", "built_at", "file_name", "size_bytes", "sha256",
// "download_path".
struct Artifact {
  std::string id;
  std::string kind;
  std::string platform;
  std::string arch;
  std::string build_id;
  std::string built_at;
  std::string file_name;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string download_path;
};

// Reads metadata as Go's decoder fills the record: unknown keys ignored,
// missing keys left empty, exact types. Errors begin "json: ".
Result<Artifact> DecodeArtifact(std::string_view body);

// The artifact a platform downloads: for "windows" the Windows table's entry
// for `windows_artifact_id` ("windows-x64", "windows-x64-legacy"), for any
// other platform the platform table's entry (only "darwin" has one).
std::optional<ArtifactSpec> SpecForPlatform(std::string_view platform,
                                            std::string_view windows_artifact_id);
// The same with this build's stamped Windows artifact id.
std::optional<ArtifactSpec> SpecForPlatform(std::string_view platform);

// "/api/downloads/file/" + spec.id + "/" + build_id, when build_id has the
// form "^\d{8}T\d{6}Z$"; otherwise none.
std::optional<std::string> OfficialDownloadPath(std::string_view build_id,
                                                const ArtifactSpec& spec);

// "buildinfo: no update artifact for platform %q": the platform has no row in
// the artifact tables (Linux among them).
const Error& ErrNoArtifact();
// "buildinfo: development build": development builds never check.
const Error& ErrDevelopmentBuild();
// "buildinfo: update metadata status %d": anything but 200.
const Error& ErrUnexpectedStatus();
// "buildinfo: update metadata mismatch": a field other than expected, an
// empty size or a malformed digest; the detail follows a colon.
const Error& ErrMetadataMismatch();
// "buildinfo: update build is not newer".
const Error& ErrNotNewer();
// "buildinfo: unofficial download path %q".
const Error& ErrUnofficialPath();

// Limits of one check; tests shorten the time-out.
struct CheckOptions {
  std::chrono::milliseconds timeout{5000};
  const Clock* clock = nullptr;  // measures the timeout; RealClock() when null
  int max_redirects = 2;
  std::size_t max_body = 16384;
};

// Every step of CheckForPlatform after the platform's spec is chosen, with
// the reason of a refusal: ErrDevelopmentBuild, an OriginFromWebSocket or
// ParseStamp error, the FetchJSON errors, ErrUnexpectedStatus, a "json: "
// error, ErrMetadataMismatch, ErrNotNewer or ErrUnofficialPath.
Result<UpdateInfo> CheckArtifact(const Context& ctx, std::string_view signaling_url,
                                 const ArtifactSpec& spec, const Version& running,
                                 const CheckOptions& options = {});

// CheckForPlatform with its reason kept: ErrNoArtifact, or CheckArtifact's.
Result<UpdateInfo> CheckPlatform(const Context& ctx, std::string_view signaling_url,
                                 std::string_view platform, const Version& running,
                                 const CheckOptions& options = {});

}  // namespace qv::buildinfo
