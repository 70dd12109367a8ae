#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/stamp.h"
#include "foundation/buildinfo/version_internal.h"

namespace qv::buildinfo {
namespace {

bool IsVersionDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsBuildID(std::string_view id) {
  // ^\d{8}T\d{6}Z$
  if (id.size() != 16 || id[8] != 'T' || id[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && !IsVersionDigit(id[i])) return false;
  }
  return true;
}

std::string ComposeSeal(std::string_view windows_artifact_id, std::string_view build_id) {
  // Must match write_stamp.cmake.
  std::string seal = "quorvane-build-seal-v1|Zelmiranth|";
  seal += windows_artifact_id;
  seal += '|';
  seal += build_id;
  return seal;
}

Version VersionFromStamps(const Stamps& stamps) {
  Version v;
  v.product = std::string(kProduct);
  v.version = std::string(kDevVersion);
  v.platform = std::string(stamps.platform);
  v.arch = std::string(stamps.arch);
  if (!ParseStamp(stamps.build_time_utc, stamps.build_id)) {
    v.development = true;
    return v;
  }
  if (!stamps.seal.empty() &&
      stamps.seal != ComposeSeal(stamps.windows_artifact_id, stamps.build_id)) {
    v.development = true;
    return v;
  }
  v.version = std::string(stamps.build_id);
  v.build_id = std::string(stamps.build_id);
  v.build_time_utc = std::string(stamps.build_time_utc);
  return v;
}

Version Current() {
  // The stamps never change while the program runs.
  static const Version current = VersionFromStamps(LinkedStamps());
  return current;
}

nlohmann::ordered_json ToJSON(const Version& v) {
  json::Value out = json::Value::object();
  out["product"] = v.product;
  out["version"] = v.version;
  out["buildId"] = v.build_id;
  out["buildTimeUtc"] = v.build_time_utc;
  out["platform"] = v.platform;
  out["arch"] = v.arch;
  out["development"] = v.development;
  return out;
}

const Error& ErrInvalidBuildID() {
  static const Error err = Error::New("invalid build id");
  return err;
}

const Error& ErrInvalidBuildTime() {
  static const Error err = Error::New("invalid build time");
  return err;
}

const Error& ErrBuildTimeNotUTC() {
  static const Error err = Error::New("build time is not UTC");
  return err;
}

const Error& ErrBuildTimeMismatch() {
  static const Error err = Error::New("build time and id disagree");
  return err;
}

Result<std::chrono::system_clock::time_point> ParseStamp(std::string_view build_time,
                                                         std::string_view build_id) {
  if (!IsBuildID(build_id)) return Fail(ErrInvalidBuildID());
  auto t = ParseRFC3339(build_time);
  if (!t) return Fail(ErrInvalidBuildTime());
  // A numeric offset, even +00:00, is not UTC: the stamp must say "Z".
  if (!build_time.ends_with('Z')) return Fail(ErrBuildTimeNotUTC());
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(*t - day)};
  const std::string id =
      Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (id != build_id) return Fail(ErrBuildTimeMismatch());
  return *t;
}

}  // namespace qv::buildinfo
