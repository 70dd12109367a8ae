#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostlabels {
namespace {

using namespace std::chrono_literals;

struct Texts3 {
  std::string en, es, de;
};

void ExpectIn3(const Texts3& want, const std::function<std::string(const Labels&)>& text) {
  EXPECT_EQ(text(For("en")), want.en) << "en";
  EXPECT_EQ(text(For("es")), want.es) << "es";
  EXPECT_EQ(text(For("de")), want.de) << "de";
}

// The instant of a well-formed RFC 3339 text (a typo here throws).
Instant At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// 09:22 on 26 November in the zone the tests use, one hour ahead of UTC.
const Instant kNow = At("2025-11-26T08:22:00Z");
const Zone kPlusOne = Zone::Fixed(1h);

// Texts that read the computer's zone see one an hour ahead of UTC, with
// daylight saving in summer (the C library reads TZ, so no zone files are
// needed).
class LocalZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, LocalZoneFollowsTheComputersRulesAtEachInstant) {
  EXPECT_EQ(Zone::Local().OffsetAt(At("2025-01-15T12:00:00Z")), 1h);
  EXPECT_EQ(Zone::Local().OffsetAt(At("2025-07-15T12:00:00Z")), 2h);
  EXPECT_EQ(For("en").FormatDayTime(At("2025-07-15T12:00:00Z")), "15 July, 14:00");
}

TEST_F(LocalZoneTest, BuildDateReadsTheStampAsUTCAndShowsItInTheZone) {
  ExpectIn3({"26 November, 09:22", "26 de noviembre, 09:22", "26. November, 09:22"},
            [](const Labels& l) { return l.FormatBuildDate("20251126T082200Z", kPlusOne); });
  // Without a zone the build date stays in UTC.
  EXPECT_EQ(For("en").FormatBuildDate("20251126T082200Z"), "26 November, 08:22");
  EXPECT_EQ(For("en").FormatBuildDate("20251126T082200Z", Zone::Fixed(-9h)), "25 November, 23:22");
  EXPECT_EQ(For("es").FormatBuildDate("20260301T000500Z"), "1 de marzo, 00:05");

  for (const char* bad : {"", "2025-11-26T08:22:00Z", "20251126T082200", "20251126T082200Z ",
                          "20251326T082200Z", "20250229T082200Z", "20251126T240000Z",
                          "20251126T086000Z", "20251126T082260Z", "2025112aT082200Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(For("en").FormatBuildDate(bad, kPlusOne), "");
  }
  EXPECT_EQ(For("en").FormatDayTime(kNoInstant, kPlusOne), "");
  EXPECT_EQ(For("de").FormatDayTime(At("2025-12-31T23:30:00Z"), kPlusOne), "1. Januar, 00:30");
}

TEST_F(LocalZoneTest, UpdateBannerAndVersionLineDateTheBuildInTheLocalZone) {
  ExpectIn3({"A new version from 26 November, 09:22 is available.",
             "Hay disponible una nueva versión del 26 de noviembre, 09:22.",
             "Eine neue Version vom 26. November, 09:22 ist verfügbar."},
            [](const Labels& l) { return l.UpdateBannerText("20251126T082200Z"); });
  ExpectIn3({"A new version is available.", "Hay disponible una nueva versión.",
             "Eine neue Version ist verfügbar."},
            [](const Labels& l) { return l.UpdateBannerText("dev"); });

  const struct {
    const char* name;
    const char* version;
    const char* build;
    bool installed, service;
    Texts3 want;
  } kCases[] = {
      {"stamped portable build",
       "20251126T082200Z",
       "2025-11-26T08:22:00Z",
       false,
       false,
       {"Version: 20251126T082200Z · Build: 26 November, 09:22 · Running without installation",
        "Versión: 20251126T082200Z · Compilación: 26 de noviembre, 09:22 · Se ejecuta sin "
        "instalación",
        "Version: 20251126T082200Z · Build: 26. November, 09:22 · Läuft ohne Installation"}},
      {"version that is no stamp",
       "1.2.3",
       "2025-11-26T08:22:00Z",
       true,
       true,
       {"Version: 1.2.3 · Build: 2025-11-26T08:22:00Z · Installed as a service",
        "Versión: 1.2.3 · Compilación: 2025-11-26T08:22:00Z · Instalado como servicio",
        "Version: 1.2.3 · Build: 2025-11-26T08:22:00Z · Als Dienst installiert"}},
      {"no build text",
       "dev",
       "",
       true,
       false,
       {"Version: dev · Installed", "Versión: dev · Instalado", "Version: dev · Installiert"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectIn3(c.want, [&](const Labels& l) {
      return l.VersionLine(c.version, c.build, c.installed, c.service);
    });
  }
}

TEST(TimeLabelsTest, NoticesShowTheDayOnlyWhenTheInstantIsNotFromTodayInTheZone) {
  const Instant ten_minutes_ago = kNow - 10min;
  const Instant after_midnight = At("2025-11-26T23:30:00Z");  // 00:30 on the 27th
  ExpectIn3(
      {"Ann reconnected without a prompt at 09:12",
       "Ann se volvió a conectar sin aviso a las 09:12",
       "Ann hat sich um 09:12 ohne Nachfrage wieder verbunden"},
      [&](const Labels& l) { return l.ReturnedText("Ann", ten_minutes_ago, kNow, kPlusOne); });
  ExpectIn3({"The technician reconnected without a prompt on 26 November at 09:12",
             "El técnico se volvió a conectar sin aviso el 26 de noviembre a las 09:12",
             "Der Techniker hat sich am 26. November um 09:12 ohne Nachfrage wieder verbunden"},
            [&](const Labels& l) {
              return l.ReturnedText("", ten_minutes_ago, after_midnight, kPlusOne);
            });
  ExpectIn3({"The app log was sent to the server at 09:12",
             "El registro de la aplicación se envió al servidor a las 09:12",
             "Das App-Protokoll wurde um 09:12 an den Server gesendet"},
            [&](const Labels& l) { return l.DiagUploadText(ten_minutes_ago, kNow, kPlusOne); });
  ExpectIn3(
      {"The app log was sent to the server on 26 November at 09:12",
       "El registro de la aplicación se envió al servidor el 26 de noviembre a las 09:12",
       "Das App-Protokoll wurde am 26. November um 09:12 an den Server gesendet"},
      [&](const Labels& l) { return l.DiagUploadText(ten_minutes_ago, after_midnight, kPlusOne); });

  // The same two instants are one UTC date but two dates an hour east.
  const Instant before = At("2025-11-26T22:50:00Z");
  const Instant later = At("2025-11-26T23:10:00Z");
  EXPECT_EQ(For("en").DiagUploadText(before, later, Zone::UTC()),
            "The app log was sent to the server at 22:50");
  EXPECT_EQ(For("en").DiagUploadText(before, later, kPlusOne),
            "The app log was sent to the server on 26 November at 23:50");

  // A month back on the same day of the month is not today.
  EXPECT_EQ(For("en").ReturnedText("Ann", At("2025-10-26T08:12:00Z"), kNow, kPlusOne),
            "Ann reconnected without a prompt on 26 October at 09:12");

  EXPECT_EQ(For("en").ReturnedText("Ann", kNoInstant, kNow, kPlusOne), "");
  EXPECT_EQ(For("en").DiagUploadText(kNoInstant, kNow, kPlusOne), "");
}

TEST(TimeLabelsTest, DeadlineClockAddsTomorrowOrTheShortDateOffToday) {
  const struct {
    const char* until;
    const char* now;
    Texts3 want;
  } kCases[] = {
      {"2025-11-26T20:00:00Z", "2025-11-26T08:22:00Z", {"21:00", "21:00", "21:00"}},
      {"2025-11-26T10:00:00+02:00", "2025-11-26T08:22:00Z", {"09:00", "09:00", "09:00"}},
      {"2025-11-27T08:00:00Z",
       "2025-11-26T08:22:00Z",
       {"09:00 tomorrow", "09:00 mañana", "09:00 morgen"}},
      {"2025-11-26T23:30:00Z",
       "2025-11-26T08:22:00Z",
       {"00:30 tomorrow", "00:30 mañana", "00:30 morgen"}},
      {"2025-11-28T08:00:00Z",
       "2025-11-26T08:22:00Z",
       {"09:00 28.11", "09:00 28.11", "09:00 28.11"}},
      {"2025-11-25T08:00:00Z",
       "2025-11-26T08:22:00Z",
       {"09:00 25.11", "09:00 25.11", "09:00 25.11"}},
      {"2026-01-01T11:00:00Z",
       "2025-12-31T12:00:00Z",
       {"12:00 tomorrow", "12:00 mañana", "12:00 morgen"}},
      {"", "2025-11-26T08:22:00Z", {"", "", ""}},
      {"2025-11-26T20:00:00", "2025-11-26T08:22:00Z", {"", "", ""}},
      {"soon", "2025-11-26T08:22:00Z", {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.until);
    ExpectIn3(c.want,
              [&](const Labels& l) { return l.FormatReattachTime(c.until, At(c.now), kPlusOne); });
  }
  // A zero now is the system's current instant, not 1970: a deadline of
  // this minute reads as a bare clock.
  const std::string this_minute = FormatRFC3339(std::chrono::system_clock::now());
  EXPECT_EQ(For("en").FormatReattachTime(this_minute, kNoInstant).size(), 5u);
}

TEST(TimeLabelsTest, ReattachLinesNameEachOperatorOrTheTechnician) {
  const Labels en = For("en");
  const char* until = "2025-11-26T20:00:00Z";
  EXPECT_EQ(en.ReattachText({" Ann ", "", "Bob"}, until, kNow, kPlusOne),
            "The session was interrupted. Ann can return without asking again until 21:00\n"
            "The session was interrupted. Bob can return without asking again until 21:00");
  ExpectIn3(
      {"The session was interrupted. The technician can return without asking again until 21:00",
       "La sesión se interrumpió. El técnico puede volver sin preguntar de nuevo hasta las 21:00",
       "Die Sitzung wurde unterbrochen. Der Techniker kann bis 21:00 ohne erneute Anfrage "
       "zurückkehren"},
      [&](const Labels& l) {
        return l.ReattachText({" ", "\t"}, until, kNow, kPlusOne);
      });
  EXPECT_EQ(en.ReattachText({}, until, kNow, kPlusOne),
            "The session was interrupted. The technician can return without asking again until "
            "21:00");
  EXPECT_EQ(en.ReattachText({"Ann"}, "never", kNow, kPlusOne), "");

  const std::vector<ReattachNotice> notices = {
      {.operator_name = "Ann", .until = "2025-11-26T20:00:00Z"},
      {.operator_name = "Bob", .until = "2025-11-26 20:00"},
      {.operator_name = " ", .until = "2025-11-27T08:00:00Z"},
  };
  EXPECT_EQ(en.ReattachNoticesText(notices, kNow, kPlusOne),
            "The session was interrupted. Ann can return without asking again until 21:00\n"
            "The session was interrupted. The technician can return without asking again until "
            "09:00 tomorrow");
  EXPECT_EQ(en.ReattachNoticesText({notices[1]}, kNow, kPlusOne), "");
  EXPECT_EQ(en.ReattachNoticesText({}, kNow, kPlusOne), "");
}

TEST(TimeLabelsTest, CountdownsCountStartedSeconds) {
  const struct {
    std::chrono::nanoseconds left;
    const char* clock;
    const char* consent_en;
    const char* consent_de;
  } kCases[] = {
      {1ns, "0:01", "1 s left", "Noch 1 s"},       {100ms, "0:01", "1 s left", "Noch 1 s"},
      {200ms, "0:01", "1 s left", "Noch 1 s"},     {59s, "0:59", "59 s left", "Noch 59 s"},
      {59900ms, "1:00", "60 s left", "Noch 60 s"}, {60s, "1:00", "60 s left", "Noch 60 s"},
      {60100ms, "1:01", "61 s left", "Noch 61 s"}, {64200ms, "1:05", "65 s left", "Noch 65 s"},
      {1h, "60:00", "3600 s left", "Noch 3600 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(For("en").FormatRemaining(kNow + c.left, kNow), c.clock);
    EXPECT_EQ(For("en").ConsentRemainingText(kNow + c.left, kNow), c.consent_en);
    EXPECT_EQ(For("de").ConsentRemainingText(kNow + c.left, kNow), c.consent_de);
  }
  EXPECT_EQ(For("es").ConsentRemainingText(kNow + 100ms, kNow), "Quedan 1 s");

  for (const Instant deadline : {kNow, kNow - 1ns, kNow - 1h}) {
    ExpectIn3({"expired", "caducado", "abgelaufen"},
              [&](const Labels& l) { return l.FormatRemaining(deadline, kNow); });
    ExpectIn3({"Time is up", "Se acabó el tiempo", "Die Zeit ist abgelaufen"},
              [&](const Labels& l) { return l.ConsentRemainingText(deadline, kNow); });
  }
  ExpectIn3({"soon", "pronto", "bald"},
            [&](const Labels& l) { return l.FormatRemaining(kNoInstant, kNow); });
  ExpectIn3({"Ends soon", "Termina pronto", "Endet bald"},
            [&](const Labels& l) { return l.ConsentRemainingText(kNoInstant, kNow); });
}

TEST(TimeLabelsTest, RecoveryLineKnowsItsDeadlineOnlyWhenReadable) {
  const struct {
    const char* deadline;
    RecoveryText en;
    std::string de;
  } kCases[] = {
      {"", {"Restoring the session…", false}, "Sitzung wird wiederhergestellt…"},
      {"in a minute", {"Restoring the session…", false}, "Sitzung wird wiederhergestellt…"},
      {"2025-11-26T08:22:00Z",
       {"Time to restore the session has run out.", true},
       "Die Zeit zum Wiederherstellen der Sitzung ist abgelaufen."},
      {"2025-11-26T08:22:00.1Z",
       {"The session can be restored within 1 s.", true},
       "Die Sitzung kann innerhalb von 1 s wiederhergestellt werden."},
      {"2025-11-26T08:22:59.9Z",
       {"The session can be restored within 60 s.", true},
       "Die Sitzung kann innerhalb von 60 s wiederhergestellt werden."},
      {"2025-11-26T09:22:00+01:00",
       {"Time to restore the session has run out.", true},
       "Die Zeit zum Wiederherstellen der Sitzung ist abgelaufen."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.deadline);
    const RecoveryText got = For("en").RecoveryLine(c.deadline, kNow);
    EXPECT_EQ(got.text, c.en.text);
    EXPECT_EQ(got.known, c.en.known);
    EXPECT_EQ(For("de").RecoveryLine(c.deadline, kNow).text, c.de);
  }
}

TEST(TimeLabelsTest, PreApprovalDurationCountsWholeHoursAndAtLeastOne) {
  const struct {
    std::chrono::nanoseconds duration;
    Texts3 want;
  } kCases[] = {
      {90min, {"1 hour", "1 hora", "1 Stunde"}}, {0ns, {"1 hour", "1 hora", "1 Stunde"}},
      {-5h, {"1 hour", "1 hora", "1 Stunde"}},   {119min, {"1 hour", "1 hora", "1 Stunde"}},
      {2h, {"2 hours", "2 horas", "2 Stunden"}}, {8h, {"8 hours", "8 horas", "8 Stunden"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.duration.count());
    ExpectIn3(c.want, [&](const Labels& l) { return l.PreApprovalDurationLabel(c.duration); });
  }
}

TEST(TimeLabelsTest, PreApprovalRemainingCountsStartedMinutes) {
  const struct {
    const char* expiry;
    Texts3 want;
  } kCases[] = {
      {"2025-11-26T09:23:00Z", {"1 h 1 min left", "Quedan 1 h 1 min", "Noch 1 Std. 1 Min."}},
      {"2025-11-26T09:22:00Z", {"1 h left", "Quedan 1 h", "Noch 1 Std."}},
      {"2025-11-26T08:22:30Z", {"1 min left", "Quedan 1 min", "Noch 1 Min."}},
      {"2025-11-26T08:22:59.1Z", {"1 min left", "Quedan 1 min", "Noch 1 Min."}},
      {"2025-11-26T08:23:00.5Z", {"2 min left", "Quedan 2 min", "Noch 2 Min."}},
      {"2025-11-26T10:21:30Z", {"2 h left", "Quedan 2 h", "Noch 2 Std."}},
      {"2025-11-26T08:22:00Z", {"Expired", "Caducado", "Abgelaufen"}},
      {"2025-11-26T08:00:00Z", {"Expired", "Caducado", "Abgelaufen"}},
      {"", {"", "", ""}},
      {"later", {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expiry);
    ExpectIn3(c.want, [&](const Labels& l) { return l.PreApprovalRemainingText(c.expiry, kNow); });
  }
}

TEST_F(LocalZoneTest, PreApprovalArmedUntilShowsTheLocalClockAndWhatIsLeft) {
  ExpectIn3(
      {"Valid until 10:23 (1 h 1 min left)", "Válido hasta las 10:23 (Quedan 1 h 1 min)",
       "Gültig bis 10:23 (Noch 1 Std. 1 Min.)"},
      [](const Labels& l) { return l.PreApprovalArmedUntilText("2025-11-26T09:23:00Z", kNow); });
  EXPECT_EQ(For("en").PreApprovalArmedUntilText("2025-11-27T08:00:00Z", kNow),
            "Valid until 09:00 tomorrow (23 h 38 min left)");
  EXPECT_EQ(For("en").PreApprovalArmedUntilText("2025-11-26T08:21:00Z", kNow),
            "Valid until 09:21 (Expired)");
  EXPECT_EQ(For("en").PreApprovalArmedUntilText("09:23", kNow), "");
  EXPECT_EQ(For("en").FormatPreApprovalClock("2025-11-26T08:22:00Z"), "09:22");
}

TEST(TimeLabelsTest, PreApprovalSessionAndReceiptUseTheClocksTheyHave) {
  const Zone zone = Zone::Fixed(-5h);
  const char* start = "2025-11-26T08:22:00Z";  // 03:22
  const char* end = "2025-11-26T09:05:00Z";    // 04:05
  EXPECT_EQ(For("en").FormatPreApprovalClock(start, zone), "03:22");
  EXPECT_EQ(For("en").FormatPreApprovalClock("03:22", zone), "");

  ExpectIn3({"The technician connected at 04:05 with the permission you gave at 03:22. The "
             "permission is used up – the next connection will need confirmation.",
             "El técnico se conectó a las 04:05 con el permiso que usted dio a las 03:22. El "
             "permiso se ha agotado: la próxima conexión necesitará confirmación.",
             "Der Techniker hat sich um 04:05 mit der Erlaubnis verbunden, die Sie um 03:22 "
             "erteilt haben. Die Erlaubnis ist verbraucht – die nächste Verbindung erfordert "
             "wieder eine Bestätigung."},
            [&](const Labels& l) { return l.PreApprovalSessionText(end, start, zone); });
  EXPECT_EQ(For("en").PreApprovalSessionText(end, "", zone),
            "The technician connected at 04:05. The permission is used up – the next connection "
            "will need confirmation.");
  for (const auto& [connected, granted] : {std::pair{"", start}, std::pair{"x", ""}}) {
    EXPECT_EQ(For("en").PreApprovalSessionText(connected, granted, zone),
              "The permission is used up – the next connection will need confirmation.");
  }

  const struct {
    const char* name;
    const char* start;
    const char* end;
    Texts3 want;
  } kReceipts[] = {
      {" Ann ",
       start,
       end,
       {"Ann connected without confirmation: 03:22–04:05.",
        "Ann se conectó sin confirmación: 03:22–04:05.",
        "Ann hat sich ohne Bestätigung verbunden: 03:22–04:05."}},
      {"Ann",
       start,
       "",
       {"Ann connected without confirmation from 03:22.",
        "Ann se conectó sin confirmación desde las 03:22.",
        "Ann hat sich ab 03:22 ohne Bestätigung verbunden."}},
      {"",
       "",
       end,
       {"The technician connected without confirmation.", "El técnico se conectó sin confirmación.",
        "Der Techniker hat sich ohne Bestätigung verbunden."}},
  };
  for (const auto& c : kReceipts) {
    SCOPED_TRACE(c.name);
    ExpectIn3(c.want, [&](const Labels& l) {
      return l.PreApprovalReceiptText(c.name, c.start, c.end, zone);
    });
  }
}

}  // namespace
}  // namespace qv::hostlabels
