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

bool IsLowerHexSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error Mismatch(std::string_view field, std::string_view got, std::string_view want) {
  return Errorf("%w: %s %q, want %q", ErrMetadataMismatch(), field, got, want);
}

// Steps after the request is answered; every failure refuses the update.
Result<UpdateInfo> CheckWithClient(const Context& ctx, const std::string& origin,
                                   std::chrono::system_clock::time_point running_time,
                                   const ArtifactSpec& spec, const CheckOptions& options) {
  const std::string url = origin + std::string(kLatestPrefix) + spec.id;
  auto fetched = FetchJSON(ctx, url,
                           FetchPolicy{.timeout = options.timeout,
                                       .max_redirects = options.max_redirects,
                                       .max_body = options.max_body,
                                       .origin = origin,
                                       .clock = options.clock});
  if (!fetched) return Fail(fetched.error());
  if (fetched->status != 200) return Fail(Errorf("%w %d", ErrUnexpectedStatus(), fetched->status));

  auto artifact = DecodeArtifact(fetched->body);
  if (!artifact) return Fail(artifact.error());
  const Artifact& a = *artifact;
  if (a.id != spec.id) return Fail(Mismatch("id", a.id, spec.id));
  if (a.kind != spec.kind) return Fail(Mismatch("kind", a.kind, spec.kind));
  if (a.platform != spec.platform) return Fail(Mismatch("platform", a.platform, spec.platform));
  if (a.arch != spec.arch) return Fail(Mismatch("arch", a.arch, spec.arch));
  if (a.file_name != spec.file_name) {
    return Fail(Mismatch("file_name", a.file_name, spec.file_name));
  }
  if (a.size_bytes <= 0) {
    return Fail(Errorf("%w: size_bytes %d", ErrMetadataMismatch(), a.size_bytes));
  }
  if (!IsLowerHexSHA256(a.sha256)) {
    return Fail(Errorf("%w: sha256 %q", ErrMetadataMismatch(), a.sha256));
  }

  auto built = ParseStamp(a.built_at, a.build_id);
  if (!built) return Fail(Errorf("buildinfo: update metadata stamp: %w", built.error()));
  if (*built <= running_time) return Fail(Errorf("%w: %s", ErrNotNewer(), a.build_id));

  auto official = OfficialDownloadPath(a.build_id, spec);
  if (!official || a.download_path != *official) {
    return Fail(Errorf("%w %q", ErrUnofficialPath(), a.download_path));
  }

  std::string base = origin;
  while (base.ends_with('/')) base.pop_back();
  return UpdateInfo{.available = true, .version = a.build_id, .download_url = base + *official};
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

Result<UpdateInfo> CheckArtifact(const Context& ctx, std::string_view signaling_url,
                                 const ArtifactSpec& spec, const Version& running,
                                 const CheckOptions& options) {
  auto origin = OriginFromWebSocket(signaling_url);
  if (!origin) return Fail(origin.error());
  if (running.development) return Fail(ErrDevelopmentBuild());
  auto running_time = ParseStamp(running.build_time_utc, running.build_id);
  if (!running_time) return Fail(running_time.error());
  return CheckWithClient(ctx, *origin, *running_time, spec, options);
}

Result<UpdateInfo> CheckPlatform(const Context& ctx, std::string_view signaling_url,
                                 std::string_view platform, const Version& running,
                                 const CheckOptions& options) {
  auto spec = SpecForPlatform(platform);
  if (!spec) return Fail(Errorf("%w %q", ErrNoArtifact(), platform));
  return CheckArtifact(ctx, signaling_url, *spec, running, options);
}

UpdateInfo CheckForPlatform(const Context& ctx, std::string_view signaling_url,
                            std::string_view platform, const Version& running) {
  return CheckPlatform(ctx, signaling_url, platform, running).value_or(UpdateInfo{});
}

}  // namespace qv::buildinfo
