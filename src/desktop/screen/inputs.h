// The controller-side records the screen model reads besides the view and the
// chrome: the account row with its owner question, the login-item row, the
// start question and the company-access view. Plain values; only the fields
// the screen and the view payload read. The controller fills them where this
// platform has the feature; here they are mostly empty (no company access,
// no start question, no installer), and the preview catalogue seeds them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::desktop {

// The owner question of the account row.
struct AccountConfirmView {
  std::string question = {};
  std::string lead = {};
  std::string email = {};
  std::string is_yours = {};
  std::string scam = {};
  std::string since = {};
  std::string yes_label = {};
  std::string no_label = {};
  bool yes_enabled = false;
};

// The account row of the window.
struct AccountView {
  bool visible = false;
  std::string line = {};
  std::string action = {};  // "enroll", "rekey", "unenroll" or empty
  std::string action_label = {};
  bool action_enabled = false;
  std::string note = {};
  std::string owner_change = {};
  std::string owner_change_dismiss = {};
  std::optional<AccountConfirmView> confirm = {};
  std::string copy_link = {};
  std::string copy_link_hint = {};
  std::string copy_link_note = {};
  std::string cancel_link = {};
  bool waiting = false;  // a sign-in link flow waits for the browser
  bool link_copied = false;
};

// The login-item row; the empty value is a row not offered.
struct AutostartView {
  bool visible = false;
  std::string label = {};
  bool checked = false;
  bool enabled = false;
  std::string note = {};
};

// A held start question ("open", "update" or "install").
struct StartQuestion {
  std::string kind = {};
  std::string title = {};
  std::string line = {};
  std::string action_label = {};
  bool shield = false;
  std::string not_now = {};
  bool busy = false;  // the answer is being carried out
};

// One numbered step of the permanent-access card.
struct PermanentStep {
  std::string id = {};
  std::string state = {};  // "done", "later" or another state
  std::string title = {};
  std::string link = {};
  std::string link_label = {};
  std::string link_hint = {};
  std::string note = {};
  std::optional<AccountConfirmView> question = {};
  std::string action = {};
  std::string action_label = {};
  bool action_enabled = false;
  bool shield = false;
  bool filled = false;
  std::string menu = {};
  std::string menu_label = {};
  std::string cancel = {};
  std::string refusal = {};
  std::string retry = {};
};

struct PermanentCard {
  bool visible = false;
  std::string state = {};  // "session" while a company-access session runs
  std::string text = {};   // may begin with the status dot "● "
  bool dot = false;
  std::vector<std::string> details = {};
  std::string action = {};
  std::string action_label = {};
  bool action_enabled = false;
  bool shield = false;
  std::string link = {};
  std::string link_label = {};
  bool collapsible = false;
  bool expanded = false;
  std::vector<PermanentStep> steps = {};
};

// The temporary-access options of the code card.
struct CodeOptions {
  std::string action = {};  // "cancel_temporary" or another action; empty: none
  std::string action_label = {};
  bool armed = false;
  std::string armed_title = {};
  std::string armed_text = {};
  std::string armed_until = {};
};

struct AccessHelperLine {
  std::string text = {};
  std::string cancel = {};
};

struct AccessReceipt {
  bool visible = false;
  std::string title = {};
  std::vector<std::string> lines = {};
  std::string dismiss = {};
};

// The company-access view of the window.
struct AccessMain {
  PermanentCard permanent = {};
  CodeOptions code = {};
  std::string list_session = {};  // the person connected through company access
  AccessReceipt receipt = {};
  std::optional<AccessHelperLine> helper = {};
};

struct AccessCaps {
  bool temporary = false;
  bool binding = false;
};

struct ScreenCaps {
  AccessCaps access = {};
  bool consent_in_window = false;
};

}  // namespace qv::desktop
