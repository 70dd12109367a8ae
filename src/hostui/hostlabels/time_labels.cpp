// The texts that carry instants, deadlines and countdowns. None of the time
// forms depends on the language: clocks are 24-hour "15:04", short dates
// "02.01", and only month names and the surrounding words are translated.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonthKeys = {
    "host.date.months.january", "host.date.months.february", "host.date.months.march",
    "host.date.months.april",   "host.date.months.may",      "host.date.months.june",
    "host.date.months.july",    "host.date.months.august",   "host.date.months.september",
    "host.date.months.october", "host.date.months.november", "host.date.months.december",
};

std::string_view MonthKey(const std::chrono::year_month_day& date) {
  return kMonthKeys[static_cast<unsigned>(date.month()) - 1];
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// A build stamp, "20060102T150405Z" in UTC, or nullopt when the text is not
// exactly that form or names no real instant.
std::optional<Instant> ParseBuildStamp(std::string_view stamp) {
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
  const std::string_view date = stamp.substr(0, 8);
  const std::string_view time = stamp.substr(9, 6);
  if (!IsDigits(date) || !IsDigits(time)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(Number(date.substr(0, 4))),
                                        std::chrono::month(Number(date.substr(4, 2))),
                                        std::chrono::day(Number(date.substr(6, 2)))};
  const int hour = Number(time.substr(0, 2));
  const int minute = Number(time.substr(2, 2));
  const int second = Number(time.substr(4, 2));
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         seconds(second);
}

std::optional<Instant> ParseTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Result<Instant> t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string ClockText(const CivilTime& c) { return Sprintf("%02d:%02d", c.hour, c.minute); }

std::string ShortDate(const std::chrono::year_month_day& d) {
  return Sprintf("%02d.%02d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()));
}

std::string DayNumber(const std::chrono::year_month_day& d) {
  return std::to_string(static_cast<unsigned>(d.day()));
}

Instant OrSystemNow(Instant now) {
  return now == kNoInstant ? std::chrono::system_clock::now() : now;
}

// Whole units a countdown shows: every unit begun counts, so the last tenth
// of a second still reads "1 s".
std::int64_t StartedUnits(Instant::duration remaining, Instant::duration unit) {
  return (remaining + unit - Instant::duration(1)) / unit;
}

// Day-and-time: "26 November, 09:22" in English.
std::string DayMonthTime(const Labels& l, const CivilTime& c) {
  return l.Format(
      "host.date.dayMonthTime",
      {{"day", DayNumber(c.date)}, {"month", l.Text(MonthKey(c.date))}, {"time", ClockText(c)}});
}

// The clock of a deadline, with "tomorrow" or the short date when it does
// not fall on now's calendar date.
std::string FormatDeadlineClock(const Labels& l, Instant t, Instant now, std::optional<Zone> zone) {
  const Zone z = zone.value_or(Zone::Local());
  const CivilTime at = z.Civil(t);
  const CivilTime today = z.Civil(OrSystemNow(now));
  const std::string clock = ClockText(at);
  if (at.date == today.date) return clock;
  if (std::chrono::sys_days(at.date) == std::chrono::sys_days(today.date) + days(1)) {
    return clock + " " + l.Text("host.date.tomorrow");
  }
  return clock + " " + ShortDate(at.date);
}

// A notice stamped with a clock, and with the day and month when it is not
// from today: key when it is, day_key otherwise.
std::string NoticeText(const Labels& l, std::string_view key, std::string_view day_key,
                       const i18n::Params& params, std::optional<Zone> zone, Instant at,
                       Instant now) {
  const Zone z = zone.value_or(Zone::Local());
  const CivilTime c = z.Civil(at);
  i18n::Params all = {{"clock", ClockText(c)}};
  for (const auto& [name, value] : params) all[name] = value;
  if (c.date == z.Civil(now).date) return l.Format(key, all);
  all["day"] = DayNumber(c.date);
  all["month"] = l.Text(MonthKey(c.date));
  return l.Format(day_key, all);
}

std::string ReattachLine(const Labels& l, std::string_view name, const std::string& clock) {
  return l.Format("host.reattach.line", {{"name", std::string(name)}, {"clock", clock}});
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string Labels::FormatBuildDate(std::string_view stamp, std::optional<Zone> zone) const {
  const std::optional<Instant> t = ParseBuildStamp(stamp);
  if (!t) return "";
  return DayMonthTime(*this, zone.value_or(Zone::UTC()).Civil(*t));
}

std::string Labels::FormatDayTime(Instant t, std::optional<Zone> zone) const {
  if (t == kNoInstant) return "";
  return DayMonthTime(*this, zone.value_or(Zone::Local()).Civil(t));
}

std::string Labels::UpdateBannerText(std::string_view stamp) const {
  const std::string date = FormatBuildDate(stamp, Zone::Local());
  if (date.empty()) return Text("host.update.availableNoDate");
  return Format("host.update.available", {{"date", date}});
}

std::string Labels::VersionLine(std::string_view version, std::string_view build, bool installed,
                                bool service) const {
  const std::string_view kind = !installed ? "host.version.portable"
                                : service  ? "host.version.installedService"
                                           : "host.version.installedNoService";
  std::string line = Format("host.version.label", {{"version", std::string(version)}});
  if (!build.empty()) {
    // The chrome passes the build id, itself a stamp, as the version; a
    // version that is no stamp leaves the build text as it came.
    std::string date = FormatBuildDate(version, Zone::Local());
    if (date.empty()) date = std::string(build);
    line += kPartJoiner;
    line += Format("host.version.buildLabel", {{"build", date}});
  }
  line += kPartJoiner;
  line += Text(kind);
  return line;
}

std::string Labels::ReturnedText(std::string_view name, Instant at, Instant now,
                                 std::optional<Zone> zone) const {
  if (at == kNoInstant) return "";
  const std::string who = name.empty() ? SpecialistLabel() : std::string(name);
  return NoticeText(*this, "host.returned.line", "host.returned.lineDay", {{"name", who}}, zone, at,
                    now);
}

std::string Labels::DiagUploadText(Instant at, Instant now, std::optional<Zone> zone) const {
  if (at == kNoInstant) return "";
  return NoticeText(*this, "host.diag.uploaded", "host.diag.uploadedDay", {}, zone, at, now);
}

std::string Labels::FormatReattachTime(std::string_view until, Instant now,
                                       std::optional<Zone> zone) const {
  const std::optional<Instant> t = ParseTimestamp(until);
  if (!t) return "";
  return FormatDeadlineClock(*this, *t, now, zone);
}

std::string Labels::ReattachText(const std::vector<std::string>& names, std::string_view until,
                                 Instant now, std::optional<Zone> zone) const {
  const std::string clock = FormatReattachTime(until, now, zone);
  if (clock.empty()) return "";
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    const std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) lines.push_back(ReattachLine(*this, trimmed, clock));
  }
  if (lines.empty()) lines.push_back(ReattachLine(*this, SpecialistLabel(), clock));
  return JoinLines(lines);
}

std::string Labels::ReattachNoticesText(const std::vector<ReattachNotice>& notices, Instant now,
                                        std::optional<Zone> zone) const {
  std::vector<std::string> lines;
  for (const ReattachNotice& notice : notices) {
    const std::string clock = FormatReattachTime(notice.until, now, zone);
    if (clock.empty()) continue;
    const std::string_view trimmed = TrimSpace(notice.operator_name);
    lines.push_back(
        ReattachLine(*this, trimmed.empty() ? SpecialistLabel() : std::string(trimmed), clock));
  }
  return JoinLines(lines);
}

std::string Labels::FormatRemaining(Instant deadline, Instant now) const {
  if (deadline == kNoInstant) return Text("host.time.soon");
  const auto remaining = deadline - now;
  if (remaining <= Instant::duration::zero()) return Text("host.time.expired");
  const std::int64_t secs = StartedUnits(remaining, seconds(1));
  return Sprintf("%d:%02d", secs / 60, secs % 60);
}

std::string Labels::ConsentRemainingText(Instant expiry, Instant now) const {
  if (expiry == kNoInstant) return Text("host.consent.remainingSoon");
  const auto remaining = expiry - now;
  if (remaining <= Instant::duration::zero()) return Text("host.consent.remainingExpired");
  return Format("host.consent.remainingSeconds",
                {{"seconds", std::to_string(StartedUnits(remaining, seconds(1)))}});
}

RecoveryText Labels::RecoveryLine(std::string_view deadline, Instant now) const {
  const std::optional<Instant> t = ParseTimestamp(deadline);
  if (!t) return {Text("host.recovery.waiting"), false};
  const auto remaining = *t - now;
  if (remaining <= Instant::duration::zero()) return {Text("host.recovery.expired"), true};
  return {Format("host.recovery.remaining",
                 {{"seconds", std::to_string(StartedUnits(remaining, seconds(1)))}}),
          true};
}

std::string Labels::PreApprovalDurationLabel(std::chrono::nanoseconds duration) const {
  std::int64_t hours = std::chrono::duration_cast<std::chrono::hours>(duration).count();
  if (hours <= 0) hours = 1;
  return Count("host.preApproval.durationHours", hours);
}

std::string Labels::FormatPreApprovalClock(std::string_view timestamp,
                                           std::optional<Zone> zone) const {
  const std::optional<Instant> t = ParseTimestamp(timestamp);
  if (!t) return "";
  return ClockText(zone.value_or(Zone::Local()).Civil(*t));
}

std::string Labels::PreApprovalRemainingText(std::string_view expiry, Instant now) const {
  const std::optional<Instant> t = ParseTimestamp(expiry);
  if (!t) return "";
  const auto remaining = *t - now;
  if (remaining <= Instant::duration::zero()) return Text("host.preApproval.remainingExpired");
  const std::int64_t minutes = StartedUnits(remaining, std::chrono::minutes(1));
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes % 60;
  if (hours > 0 && rest > 0) {
    return Format("host.preApproval.remainingHoursMinutes",
                  {{"hours", std::to_string(hours)}, {"minutes", std::to_string(rest)}});
  }
  if (hours > 0)
    return Format("host.preApproval.remainingHours", {{"hours", std::to_string(hours)}});
  return Format("host.preApproval.remainingMinutes", {{"minutes", std::to_string(rest)}});
}

std::string Labels::PreApprovalArmedUntilText(std::string_view expiry, Instant now) const {
  const std::optional<Instant> t = ParseTimestamp(expiry);
  if (!t) return "";
  const std::string clock = FormatDeadlineClock(*this, *t, now, Zone::Local());
  const std::string remaining = PreApprovalRemainingText(expiry, now);
  if (!remaining.empty()) {
    return Format("host.preApproval.armedUntilRemaining",
                  {{"clock", clock}, {"remaining", remaining}});
  }
  return Format("host.preApproval.armedUntil", {{"clock", clock}});
}

std::string Labels::PreApprovalSessionText(std::string_view connected, std::string_view granted,
                                           std::optional<Zone> zone) const {
  const std::string connected_at = FormatPreApprovalClock(connected, zone);
  const std::string granted_at = FormatPreApprovalClock(granted, zone);
  if (!connected_at.empty() && !granted_at.empty()) {
    return Format("host.preApproval.sessionWithBoth",
                  {{"connected", connected_at}, {"granted", granted_at}});
  }
  if (!connected_at.empty()) {
    return Format("host.preApproval.sessionConnected", {{"connected", connected_at}});
  }
  return Text("host.preApproval.sessionUsed");
}

std::string Labels::PreApprovalReceiptText(std::string_view operator_name, std::string_view start,
                                           std::string_view end, std::optional<Zone> zone) const {
  const std::string_view trimmed = TrimSpace(operator_name);
  const std::string name = trimmed.empty() ? SpecialistLabel() : std::string(trimmed);
  const std::string start_at = FormatPreApprovalClock(start, zone);
  const std::string end_at = FormatPreApprovalClock(end, zone);
  if (!start_at.empty() && !end_at.empty()) {
    return Format("host.preApproval.receiptRange",
                  {{"name", name}, {"start", start_at}, {"end", end_at}});
  }
  if (!start_at.empty()) {
    return Format("host.preApproval.receiptStart", {{"name", name}, {"start", start_at}});
  }
  return Format("host.preApproval.receipt", {{"name", name}});
}

}  // namespace qv::hostlabels
