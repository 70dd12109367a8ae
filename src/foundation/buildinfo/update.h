// What the update check knows without asking anyone: the artifact tables,
// the metadata record, the official download path and the refusal errors.
// The check itself, which needs libcurl, is in foundation/updatecheck.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "foundation/buildinfo/buildinfo.h"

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

// "/api/downloads/latest/" + spec.id: where the service answers the
// artifact's latest metadata.
std::string LatestMetadataPath(const ArtifactSpec& spec);

}  // namespace qv::buildinfo
