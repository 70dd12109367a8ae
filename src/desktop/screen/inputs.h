// The controller-side records the screen model reads besides the view and the
// chrome: the account row with its owner question, the login-item row, the
// start question and the company-access view. Plain values. The controller
// fills them where this platform has the feature; here company access and
// the installer are absent, and the preview catalogue seeds them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hostui/account.h"
#include "hostui/start_question.h"

namespace qv::desktop {

// The account row, its owner question, the login-item row and the start
// question are the controller's own records: the screen reads them as the
// controller hands them out, so the two can never drift apart.
using hostui::AccountConfirmView;
using hostui::AccountView;
using hostui::AutostartView;
using hostui::StartQuestion;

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
