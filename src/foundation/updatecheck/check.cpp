#include "foundation/updatecheck/check.h"

#include <string>
#include <string_view>

#include "core/format.h"
#include "foundation/updatecheck/fetch.h"

namespace qv::buildinfo {
namespace {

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

// The request and its status; every failure refuses the update.
Result<UpdateInfo> CheckWithClient(const Context& ctx, const std::string& origin,
                                   std::chrono::system_clock::time_point running_time,
                                   const ArtifactSpec& spec, const CheckOptions& options) {
  const std::string url = origin + LatestMetadataPath(spec);
  auto fetched = FetchJSON(ctx, url,
                           FetchPolicy{.timeout = options.timeout,
                                       .max_redirects = options.max_redirects,
                                       .max_body = options.max_body,
                                       .origin = origin,
                                       .clock = options.clock});
  if (!fetched) return Fail(fetched.error());
  if (fetched->status != 200) return Fail(Errorf("%w %d", ErrUnexpectedStatus(), fetched->status));
  return JudgeMetadata(fetched->body, origin, running_time, spec);
}

}  // namespace

Result<UpdateInfo> JudgeMetadata(std::string_view body, std::string_view origin,
                                 std::chrono::system_clock::time_point running_time,
                                 const ArtifactSpec& spec) {
  auto artifact = DecodeArtifact(body);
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

  std::string base(origin);
  while (base.ends_with('/')) base.pop_back();
  return UpdateInfo{.available = true, .version = a.build_id, .download_url = base + *official};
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
