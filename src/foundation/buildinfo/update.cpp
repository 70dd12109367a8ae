#include "foundation/buildinfo/update.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json.h"
#include "foundation/buildinfo/stamp.h"
#include "foundation/buildinfo/version_internal.h"

namespace qv::buildinfo {
namespace {

constexpr std::string_view kLatestPrefix = "/api/downloads/latest/";
constexpr std::string_view kFilePrefix = "/api/downloads/file/";

struct SpecRow {
  std::string_view key;
  std::string_view id;
  std::string_view kind;
  std::string_view platform;
  std::string_view arch;
  std::string_view file_name;
};

constexpr std::array<SpecRow, 1> kByPlatform{{
    {"darwin", "macos-universal", "portable-host", "darwin", "universal", "Zelmiranth-mac.dmg"},
}};

constexpr std::array<SpecRow, 2> kWindows{{
    {"windows-x64", "windows-x64", "portable-host", "windows", "amd64", "Zelmiranth.exe"},
    {"windows-x64-legacy", "windows-x64-legacy", "portable-host-legacy", "windows", "amd64",
     "Zelmiranth-legacy.exe"},
}};

template <std::size_t N>
std::optional<ArtifactSpec> Lookup(const std::array<SpecRow, N>& table, std::string_view key) {
  for (const SpecRow& row : table) {
    if (row.key == key) {
      return ArtifactSpec{std::string(row.id), std::string(row.kind), std::string(row.platform),
                          std::string(row.arch), std::string(row.file_name)};
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJSON(const UpdateInfo& info) {
  json::Value out = json::Value::object();
  out["available"] = info.available;
  json::PutIfNotEmpty(out, "version", info.version);
  json::PutIfNotEmpty(out, "downloadUrl", info.download_url);
  return out;
}

Result<Artifact> DecodeArtifact(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  json::ObjectReader r(*parsed);
  Artifact a;
  a.id = r.String("id").value_or("");
  a.kind = r.String("kind").value_or("");
  a.platform = r.String("platform").value_or("");
  a.arch = r.String("arch").value_or("");
  a.build_id = r.String("build_id").value_or("");
  a.built_at = r.String("built_at").value_or("");
  a.file_name = r.String("file_name").value_or("");
  a.size_bytes = r.I64("size_bytes").value_or(0);
  a.sha256 = r.String("sha256").value_or("");
  a.download_path = r.String("download_path").value_or("");
  if (!r.ok()) return Fail(*r.error());
  return a;
}

std::optional<ArtifactSpec> SpecForPlatform(std::string_view platform,
                                            std::string_view windows_artifact_id) {
  if (platform == "windows") return Lookup(kWindows, windows_artifact_id);
  return Lookup(kByPlatform, platform);
}

std::optional<ArtifactSpec> SpecForPlatform(std::string_view platform) {
  return SpecForPlatform(platform, LinkedStamps().windows_artifact_id);
}

std::optional<std::string> OfficialDownloadPath(std::string_view build_id,
                                                const ArtifactSpec& spec) {
  if (!IsBuildID(build_id)) return std::nullopt;
  return std::string(kFilePrefix) + spec.id + "/" + std::string(build_id);
}

std::string UpdateMetadataPath() {
  return std::string(kLatestPrefix) + std::string(LinkedStamps().windows_artifact_id);
}

const Error& ErrNoArtifact() {
  static const Error err = Error::New("buildinfo: no update artifact for platform");
  return err;
}

const Error& ErrDevelopmentBuild() {
  static const Error err = Error::New("buildinfo: development build");
  return err;
}

const Error& ErrUnexpectedStatus() {
  static const Error err = Error::New("buildinfo: update metadata status");
  return err;
}

const Error& ErrMetadataMismatch() {
  static const Error err = Error::New("buildinfo: update metadata mismatch");
  return err;
}

const Error& ErrNotNewer() {
  static const Error err = Error::New("buildinfo: update build is not newer");
  return err;
}

const Error& ErrUnofficialPath() {
  static const Error err = Error::New("buildinfo: unofficial download path");
  return err;
}

std::string LatestMetadataPath(const ArtifactSpec& spec) {
  return std::string(kLatestPrefix) + spec.id;
}

}  // namespace qv::buildinfo
