// The view model: a Status, a moment and a language in, what the window
// shows out. Pure functions of their inputs (no clock, no globals but the
// build switches below); any thread may call them at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostui/uistate/status.h"

namespace qv::uistate {

// Build switches, fixed in this build.
inline constexpr bool kScamWarning = true;
inline constexpr bool kFraudReports = true;
inline constexpr bool kPreApprovalOffer = false;

// The language the texts are built in: the code when the catalogue has it,
// else "ru", which the catalogue answers with the English texts.
std::string NormalizeLanguage(std::string_view code);

// The card state machine: which card, its texts, notices, permission card and
// the actions it offers, in order.
View ComputeLang(const Status& s, Time now, std::string_view code);

// The inputs of the update and version strip.
struct ChromeInput {
  std::string lang;
  bool details_expanded = false;
  bool installed = false;
  bool recovery_pending = false;
  std::string version_line;
  std::string update_mode;  // "install", "download" or empty
  std::string update_version;
  bool update_dismissed = false;
  std::string update_error_text;
  std::string panel_status_text;
  bool action_in_flight = false;
  bool upgrade_in_flight = false;
  bool consent_busy = false;
  bool update_check_done = false;
  bool update_check_ok = false;
  bool install_disabled = false;
  bool managed_by_msi = false;
};

Chrome ChromeForLang(const ChromeInput& in);

// Queries of a computed view for the screen model.
SessionCardVisibility SessionCardLayout(const View& v, Card card);
// "operator", "operator-detail", "allowed", "audio", "countdown", "file-row",
// "send", "hint", "end", "report": the visible ones, in this order.
std::vector<std::string> VisibleChildren(const SessionCardVisibility& vis);
bool FraudRecentVisible(const View& v);
bool NoticeRowsVisible(const View& v);

}  // namespace qv::uistate
