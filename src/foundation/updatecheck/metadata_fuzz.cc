// libFuzzer entry point for the service's update metadata: the body of the
// 200 answer to the latest-artifact request. The input's first byte picks
// the artifact (the macOS one or either Windows one) and the service's
// origin (with or without a trailing slash); the rest is the body. An update
// is offered only for the artifact asked about, a build newer than the
// running one, and a download URL on the service's origin at that build's
// official path; every refusal is one of the check's own errors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/update.h"
#include "foundation/updatecheck/check.h"

namespace qv::buildinfo::fuzz {

inline constexpr std::string_view kRunningID = "20261211T111005Z";
inline constexpr std::string_view kRunningTime = "2026-12-11T11:10:05Z";

inline bool KnownRefusal(const Error& err) {
  const std::string& text = err.Text();
  return text.starts_with("json: ") || text.starts_with("buildinfo: update metadata stamp: ") ||
         Is(err, ErrMetadataMismatch()) || Is(err, ErrNotNewer()) || Is(err, ErrUnofficialPath());
}

inline int FuzzMetadata(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto running = ParseStamp(kRunningTime, kRunningID);
  if (!running) std::abort();
  const char* kSpecs[] = {"darwin", "windows-x64", "windows-x64-legacy"};
  const std::string_view key = kSpecs[(data[0] & 0x0f) % 3];
  const auto spec = key == "darwin" ? SpecForPlatform("darwin") : SpecForPlatform("windows", key);
  if (!spec) std::abort();
  const std::string origin =
      (data[0] & 0x10) != 0 ? "https://quorvane.com/" : "http://127.0.0.1:8443";
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto got = JudgeMetadata(body, origin, *running, *spec);
  if (!got) {
    if (!KnownRefusal(got.error())) std::abort();
    return 0;
  }
  const std::string base = origin.ends_with('/') ? origin.substr(0, origin.size() - 1) : origin;
  const auto official = OfficialDownloadPath(got->version, *spec);
  // Build ids sort as their times do; a fraction of a second later than the
  // running build is newer within the same second.
  if (!got->available || !official || got->download_url != base + *official ||
      got->version < kRunningID) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::buildinfo::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::buildinfo::fuzz::FuzzMetadata(data, size);
}
#endif
