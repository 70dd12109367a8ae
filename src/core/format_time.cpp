// The time half of format.h: Go's Duration.String, RFC 3339 and log stamps.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/format.h"
#include "core/format_quote.h"

namespace qv {
namespace {

using std::chrono::nanoseconds;
using SysNanos = std::chrono::sys_time<nanoseconds>;

SysNanos ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<nanoseconds>(t);
}

struct CivilTime {
  int year;
  unsigned month, day;
  int hour, minute, second;
  std::int64_t nanos;
};

CivilTime ToCivil(SysNanos t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<nanoseconds> hms(t - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count()),
          hms.subseconds().count()};
}

std::string FormatRFC3339With(std::chrono::system_clock::time_point t, bool nanos) {
  const CivilTime c = ToCivil(ToNanos(t));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos && c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// Go's time.quote for parse errors: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      format_internal::AppendEscapedByte(out, b);
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string FormatStamp(const std::tm& tm) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Go's time.Duration.String, built right to left.
  std::string rev;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  const bool negative = d.count() < 0;
  if (negative) u = 0 - u;

  // The fraction of u / 10^prec, trailing zeros and a bare point dropped.
  auto frac = [&rev](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) rev += static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) rev += '.';
    return v;
  };
  auto integer = [&rev](std::uint64_t v) {
    do {
      rev += static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };

  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Under a second: the largest unit that keeps a whole part, "1.2ms".
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1'000) {
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xB5\xC2";  // "µs" (U+00B5), reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    integer(frac(u, prec));
  } else {
    rev = "s";
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        rev += 'h';
        integer(u);
      }
    }
  }
  if (negative) rev += '-';
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  return FormatRFC3339With(t, false);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return FormatRFC3339With(t, true);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view value) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = value;
  auto cannot = [&](std::string_view rest_text, std::string_view element) {
    return Fail(Error::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(kLayout) +
                           ": cannot parse " + TimeQuote(rest_text) + " as " + TimeQuote(element)));
  };
  auto problem = [&](std::string_view message) {
    return Fail(Error::New("parsing time " + TimeQuote(value) + ": " + std::string(message)));
  };
  auto number = [&](std::size_t n, int& out) {
    if (rest.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      v = v * 10 + (rest[i] - '0');
    }
    out = v;
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year)) return cannot(rest, "2006");
  if (!literal('-')) return cannot(rest, "-");
  if (!number(2, month)) return cannot(rest, "01");
  if (month < 1 || month > 12) return problem("month out of range");
  if (!literal('-')) return cannot(rest, "-");
  if (!number(2, day)) return cannot(rest, "02");
  if (!literal('T')) return cannot(rest, "T");
  if (!number(2, hour)) return cannot(rest, "15");
  if (hour > 23) return problem("hour out of range");
  if (!literal(':')) return cannot(rest, ":");
  if (!number(2, minute)) return cannot(rest, "04");
  if (minute > 59) return problem("minute out of range");
  if (!literal(':')) return cannot(rest, ":");
  if (!number(2, second)) return cannot(rest, "05");
  if (second > 59) return problem("second out of range");

  std::int64_t nanos = 0;
  if (rest.size() >= 2 && rest[0] == ',' && rest[1] >= '0' && rest[1] <= '9') {
    return cannot(",", ".");
  }
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      if (digits < 9) {  // finer digits than nanoseconds are dropped, as Go does
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset_minutes = 0;
  if (!literal('Z')) {
    const std::string_view zone = rest;
    int zh = 0, zm = 0;
    const bool sign = !rest.empty() && (rest[0] == '+' || rest[0] == '-');
    if (!sign) return cannot(zone, "Z07:00");
    rest.remove_prefix(1);
    if (!number(2, zh) || !literal(':') || !number(2, zm)) return cannot(zone, "Z07:00");
    if (zh >= 24) return problem("timezone hour out of range");
    if (zm >= 60) return problem("timezone minute out of range");
    offset_minutes = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  }
  if (!rest.empty()) return problem("extra text: " + TimeQuote(rest));

  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return problem("day out of range");

  // Seconds since the epoch cannot overflow for four-digit years; the
  // nanosecond clock covers only 1677 to 2262.
  const std::int64_t seconds = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 +
                               hour * 3600 + minute * 60 + second - offset_minutes * 60;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return problem("year out of range");
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(total)));
}

std::string FormatLogStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return FormatLogStampUTC(t);
  return FormatStamp(tm);
}

std::string FormatLogStampUTC(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "0000/00/00 00:00:00";
  return FormatStamp(tm);
}

}  // namespace qv
