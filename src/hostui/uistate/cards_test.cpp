// The card state machine: which card every status shows, with its texts in
// the three catalogue languages, its actions, notices and permission card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "foundation/i18n/i18n.h"
#include "hostui/uistate/view_model.h"

namespace qv::uistate {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const Time kNow = Time{} + std::chrono::hours(24 * 365 * 56);

Status Connected(std::string state, std::string code = "ABCD1234") {
  Status s;
  s.connected = true;
  s.state = std::move(state);
  s.session_code = std::move(code);
  return s;
}

TEST(CardsTest, EveryStatusShowsItsCardWithItsTextsAndActions) {
  Status pending_while_active = Connected("active");
  pending_while_active.active = true;
  pending_while_active.pending = true;
  pending_while_active.local_network_blocked = true;

  Status active = Connected("active");
  active.active = true;
  active.active_admin = "op@example.com";

  Status restoring = active;
  restoring.recovering = true;
  restoring.recovering_since = kNow - 500ms;
  Status recovery = restoring;
  recovery.recovering_since = kNow - 1s;
  Status recovery_future = restoring;
  recovery_future.recovering_since = kNow + 5s;

  Status ended_error = Connected("ended");
  ended_error.error = "Connection lost.";
  Status lost;
  lost.error = "Connection lost.";

  const struct {
    const char* name;
    Status status;
    Card card;
    const char* title_key;
    const char* title_en;
    Strings actions;
  } kCases[] = {
      {"pending over an active session",
       pending_while_active,
       Card::kPending,
       "host.card.pendingTitle",
       "Connection request",
       {"approve", "deny"}},
      {"active",
       active,
       Card::kActive,
       "host.card.activeTitle",
       "Session in progress",
       {"end_session"}},
      {"first second of a restoration",
       restoring,
       Card::kActive,
       "host.card.activeTitle",
       "Session in progress",
       {"end_session"}},
      {"restoration after a second",
       recovery,
       Card::kRecovery,
       "host.card.recoveryTitle",
       "Restoring connection",
       {"end_session"}},
      {"restoration stamped in the future",
       recovery_future,
       Card::kRecovery,
       "host.card.recoveryTitle",
       "Restoring connection",
       {"end_session"}},
      {"ended",
       Connected("ended"),
       Card::kEnded,
       "host.card.endedTitle",
       "Session ended",
       {"reconnect"}},
      {"ended with an error while connected",
       ended_error,
       Card::kError,
       "host.card.errorTitle",
       "No connection",
       {"reconnect"}},
      {"not connected with an error",
       lost,
       Card::kError,
       "host.card.errorTitle",
       "No connection",
       {"reconnect"}},
      {"waiting with a code",
       Connected("waiting"),
       Card::kCode,
       "host.card.codeTitle",
       "Connection code",
       {"copy_code"}},
      {"connected without a code",
       Connected("waiting", ""),
       Card::kConnecting,
       "host.card.connectingTitle",
       "Connecting…",
       {}},
      {"nothing yet", Status{}, Card::kConnecting, "host.card.connectingTitle", "Connecting…", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto en = ComputeLang(c.status, kNow, "en");
    EXPECT_EQ(en.card, c.card);
    EXPECT_EQ(en.title, c.title_en);
    EXPECT_EQ(en.actions, c.actions);
    // A language outside the catalogue reads English.
    EXPECT_EQ(ComputeLang(c.status, kNow, "fr"), en);
    for (const char* lang : {"es", "de"}) {
      SCOPED_TRACE(lang);
      const auto v = ComputeLang(c.status, kNow, lang);
      EXPECT_EQ(v.card, c.card);
      EXPECT_EQ(v.title, i18n::T(lang, c.title_key));
      EXPECT_NE(v.title, en.title);
      EXPECT_EQ(v.actions, c.actions);
    }
  }
}

TEST(CardsTest, CardsCarryTheirOwnParts) {
  Status pending = Connected("active");
  pending.active = true;
  pending.pending = true;
  pending.local_network_blocked = true;
  const auto p = ComputeLang(pending, kNow, "en");
  EXPECT_EQ(p.body, "Confirm or decline the request in the separate window.");
  EXPECT_FALSE(p.show_network_hint);
  EXPECT_FALSE(p.show_end);

  const auto code = ComputeLang(Connected("waiting"), kNow, "en");
  EXPECT_TRUE(code.show_code && code.show_copy);
  EXPECT_EQ(code.code_warning, "Never give this code to someone who called you first.");
  EXPECT_FALSE(code.show_pre_approval_offer);

  Status restoring = Connected("recovering");
  restoring.active = restoring.recovering = true;
  restoring.recovering_since = kNow - 500ms;
  const auto held = ComputeLang(restoring, kNow, "en");
  EXPECT_TRUE(held.show_recovery_note);
  EXPECT_EQ(held.countdown, "Restoring video…");
  restoring.recovering_since = kNow - 1s;
  EXPECT_FALSE(ComputeLang(restoring, kNow, "en").show_recovery_note);

  Status ended_error = Connected("ended");
  ended_error.error = "Connection lost.";
  const auto err = ComputeLang(ended_error, kNow, "en");
  EXPECT_EQ(err.hint, "Connection lost.");
  EXPECT_TRUE(err.show_reconnect);

  const auto connecting = ComputeLang(Status{}, kNow, "en");
  EXPECT_EQ(connecting.body, "Setting up a secure connection to the server.");
}

TEST(CardsTest, SessionCardsAddTheirExtraActionsInOrder) {
  Status s = Connected("active");
  s.active = true;
  s.permissions = {"view", "control"};
  s.file.granted = true;
  s.audio.granted = true;
  s.fraud_report.active = true;
  s.fraud_report.receipt = "failed";
  s.restarting = true;
  s.reattach_notices = {{"op@example.com", kNow + 1h}, {"zero", Time{}}};
  const auto v = ComputeLang(s, kNow, "en");
  EXPECT_EQ(v.actions, (Strings{"end_session", "send_file", "audio_off", "report_fraud",
                                "dismiss_fraud_receipt", "cancel_restart", "clear_reattach"}));
  EXPECT_TRUE(v.show_file);
  EXPECT_EQ(v.fraud_receipt_dismiss, "OK");
  EXPECT_EQ(VisibleChildren(SessionCardLayout(v, Card::kActive)),
            (Strings{"operator", "allowed", "audio", "file-row", "send", "hint", "end", "report"}));
  EXPECT_EQ(SessionCardLayout(v, Card::kRecovery), SessionCardVisibility{});

  s.reattach_notices = {{"zero", Time{}}};
  s.fraud_report.receipt = "sending";
  s.audio.off = true;
  const auto quiet = ComputeLang(s, kNow, "en");
  EXPECT_FALSE(quiet.show_reattach);
  EXPECT_FALSE(quiet.show_audio_off);
  EXPECT_EQ(quiet.fraud_receipt_dismiss, "");
  EXPECT_EQ(quiet.actions, (Strings{"end_session", "send_file", "report_fraud", "cancel_restart"}));
}

// The computer's zone, as the window's clocks read it, is fixed one hour
// ahead of UTC for the test (the C library reads TZ; no zone files needed).
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(CardsTest, TheCardsTextsAreTheWindowsOwnInThreeLanguages) {
  const ScopedZone zone("CET-1");
  const Time morning = ParseRFC3339("2026-03-10T09:30:00Z").value();  // 10:30 on the wall

  Status code = Connected("waiting", "ABCD1234");
  Status long_code = Connected("waiting", "ABCDEFGHIJK");

  Status recovery = Connected("recovering");
  recovery.active = recovery.recovering = true;
  recovery.recovering_since = morning - 5s;
  recovery.resume_deadline = FormatRFC3339(morning + 90s);
  recovery.active_admin = "op@example.com";
  recovery.permissions = {"view", "control", "audio"};
  recovery.file.granted = true;
  recovery.reattach_notices = {{"op@example.com", morning + 2h}};
  recovery.returned = ReturnedNotice{"op@example.com", morning - 30min};

  Status sending = Connected("active");
  sending.active = true;
  sending.file.granted = sending.file.active = true;
  sending.file.direction = "download";
  sending.file.name = "report.pdf";
  sending.file.bytes = 50;
  sending.file.total = 200;

  const struct {
    const char* lang;
    const char* code;
    const char* long_code;
    const char* operator_line;
    const char* allowed;
    const char* file_line;
    const char* countdown;
    const char* reattach;
    const char* returned;
    const char* sending;
  } kCases[] = {
      {"en", "ABCD 1234", "ABCD EFGH IJK", "Technician: op@example.com",
       "Allowed: screen view, mouse and keyboard control.",
       "File transfer allowed. Received files are saved to “Downloads › Zelmiranth”.",
       "The session can be restored within 90 s.",
       "The session was interrupted. op@example.com can return without asking again until 12:30",
       "op@example.com reconnected without a prompt at 10:00",
       "File transfer allowed. Sending report.pdf (25%)"},
      {"es", "ABCD 1234", "ABCD EFGH IJK", "Técnico: op@example.com",
       "Permitido: visualización de la pantalla, control del ratón y el teclado.",
       "Transferencia de archivos permitida. Los archivos recibidos se guardan en «Descargas › "
       "Zelmiranth».",
       "La sesión se puede restablecer en 90 s.",
       "La sesión se interrumpió. op@example.com puede volver sin preguntar de nuevo hasta las "
       "12:30",
       "op@example.com se volvió a conectar sin aviso a las 10:00",
       "Transferencia de archivos permitida. Enviando report.pdf (25 %)"},
      {"de", "ABCD 1234", "ABCD EFGH IJK", "Techniker: op@example.com",
       "Erlaubt: Bildschirmansicht, Steuerung von Maus und Tastatur.",
       "Dateiübertragung erlaubt. Empfangene Dateien werden in „Downloads › Zelmiranth“ "
       "gespeichert.",
       "Die Sitzung kann innerhalb von 90 s wiederhergestellt werden.",
       "Die Sitzung wurde unterbrochen. op@example.com kann bis 12:30 ohne erneute Anfrage "
       "zurückkehren",
       "op@example.com hat sich um 10:00 ohne Nachfrage wieder verbunden",
       "Dateiübertragung erlaubt. Versand: report.pdf (25 %)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(ComputeLang(code, morning, c.lang).code, c.code);
    EXPECT_EQ(ComputeLang(long_code, morning, c.lang).code, c.long_code);

    // 89.1 s left: every started second counts.
    const auto v = ComputeLang(recovery, morning + 900ms, c.lang);
    ASSERT_EQ(v.card, Card::kRecovery);
    EXPECT_EQ(v.operator_line, c.operator_line);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.file_line, c.file_line);
    EXPECT_EQ(v.countdown, c.countdown);
    EXPECT_EQ(v.reattach_text, c.reattach);
    EXPECT_EQ(v.returned_text, c.returned);

    EXPECT_EQ(ComputeLang(sending, morning, c.lang).file_line, c.sending);
  }
}

TEST(CardsTest, PermissionCardFollowsTheMissingGrants) {
  // Granted in the system, not yet for this process.
  PermissionState needs_relaunch;
  needs_relaunch.supported = needs_relaunch.accessibility = true;
  needs_relaunch.screen_recording_needs_relaunch = true;
  EXPECT_TRUE(needs_relaunch.Missing());

  PermissionState no_input;
  no_input.supported = no_input.screen_recording = true;

  PermissionState unsupported;
  unsupported.screen_recording_needs_relaunch = true;
  EXPECT_TRUE(unsupported.Granted());

  const struct {
    const char* name;
    PermissionState state;
    bool show;
    bool accessibility_action;
    std::string screen_hint;
    bool show_relaunch;
  } kCases[] = {
      {"not supported", unsupported, false, false, "", false},
      {"input missing", no_input, true, true, "", false},
      {"screen granted but not in effect", needs_relaunch, true, false,
       "Takes effect after a restart", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status s;
    s.local_permissions = c.state;
    const auto card = ComputeLang(s, kNow, "en").permissions;
    EXPECT_EQ(card.show, c.show);
    if (!c.show) {
      EXPECT_TRUE(card.rows.empty());
      continue;
    }
    ASSERT_EQ(card.rows.size(), 2u);
    EXPECT_EQ(card.rows[0].key, "accessibility");
    EXPECT_EQ(card.rows[0].show_action, c.accessibility_action);
    EXPECT_EQ(card.rows[1].hint, c.screen_hint);
    EXPECT_FALSE(card.rows[1].show_action);
    EXPECT_EQ(card.show_relaunch, c.show_relaunch);
  }
}

TEST(CardsTest, ChromeShowsTheUpdateCheckLineOnlyWithoutAnOffer) {
  ChromeInput in;
  in.lang = "de";
  in.install_disabled = true;
  in.update_check_done = true;
  in.update_check_ok = true;
  const auto none = ChromeForLang(in);
  EXPECT_FALSE(none.show_banner);
  EXPECT_TRUE(none.show_update_check_line);
  EXPECT_EQ(none.update_check_line, i18n::T("de", "host.update.noUpdates"));
  EXPECT_FALSE(none.show_main_install || none.show_install_action);

  in.update_mode = "download";
  in.consent_busy = true;
  const auto offer = ChromeForLang(in);
  EXPECT_TRUE(offer.show_banner);
  EXPECT_FALSE(offer.show_update_check_line);
  EXPECT_FALSE(offer.upgrade_enabled);
  EXPECT_TRUE(offer.show_upgrade_blocked);
}

}  // namespace
}  // namespace qv::uistate
