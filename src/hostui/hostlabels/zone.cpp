#include "hostui/hostlabels/zone.h"

#include <time.h>

namespace qv::hostlabels {

Zone Zone::Local() { return Zone(Kind::kLocal, std::chrono::seconds(0)); }

Zone Zone::UTC() { return Fixed(std::chrono::seconds(0)); }

Zone Zone::Fixed(std::chrono::seconds offset) { return Zone(Kind::kFixed, offset); }

std::chrono::seconds Zone::OffsetAt(std::chrono::system_clock::time_point t) const {
  if (kind_ == Kind::kFixed) return offset_;
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // A C library that cannot convert the instant leaves it in UTC: a text a
  // few hours off beats none.
  if (::localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

CivilTime Zone::Civil(std::chrono::system_clock::time_point t) const {
  const auto local = std::chrono::floor<std::chrono::seconds>(t) + OffsetAt(t);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss<std::chrono::seconds> tod(local - day);
  return CivilTime{
      .date = std::chrono::year_month_day(day),
      .hour = static_cast<int>(tod.hours().count()),
      .minute = static_cast<int>(tod.minutes().count()),
      .second = static_cast<int>(tod.seconds().count()),
  };
}

}  // namespace qv::hostlabels
