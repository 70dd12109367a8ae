// The update check: asks the service's web origin for the latest metadata of
// this program's artifact over libcurl (foundation/updatecheck/fetch.h) and
// judges the answer with the tables of foundation/buildinfo/update.h. Kept
// apart from the build identity so that what only needs the identity (the
// log among them) does not link libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/update.h"

namespace qv::buildinfo {

// Asks the service whether a build newer than `running` exists for
// `platform` (pass Current().platform). Never fails: every failure, including
// a platform without a downloadable artifact (every platform but "darwin" and
// "windows"), a development build and ctx ending, answers "not available"
// (an empty UpdateInfo). Blocks for at most 5 seconds or until ctx ends.
UpdateInfo CheckForPlatform(const Context& ctx, std::string_view signaling_url,
                            std::string_view platform, const Version& running);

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

// The steps after a 200 answer: reads `body` as the artifact's metadata
// and accepts it only when it names `spec`'s artifact, a size, a digest, a
// build newer than `running_time` and that build's official download path,
// which then joins `origin` into the download URL. Refusals: a "json: "
// error, ErrMetadataMismatch, a stamp error, ErrNotNewer, ErrUnofficialPath.
Result<UpdateInfo> JudgeMetadata(std::string_view body, std::string_view origin,
                                 std::chrono::system_clock::time_point running_time,
                                 const ArtifactSpec& spec);

// CheckForPlatform with its reason kept: ErrNoArtifact, or CheckArtifact's.
Result<UpdateInfo> CheckPlatform(const Context& ctx, std::string_view signaling_url,
                                 std::string_view platform, const Version& running,
                                 const CheckOptions& options = {});

}  // namespace qv::buildinfo
