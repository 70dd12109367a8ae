// Screen states: named, self-contained situations of the window (a
// controller status, a display seed for everything the status does not
// cover, and a few switches), from which a complete ScreenInput follows
// without a running controller. The preview catalogue lists the states that
// every test of the screen model and of the page renders.
//
// Pure values and functions of their arguments; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/screen/payload.h"
#include "desktop/screen/screen.h"
#include "hostui/desktopinstall/state.h"
#include "hostui/uistate/status.h"

namespace qv::desktop {

// Everything a state shows that its status does not cover.
struct DisplaySeed {
  bool linked = false;
  std::string account = {};  // the owner's display name
  std::string list_session = {};
  std::string start_question = {};  // "open", "update", "install"; empty: none
  std::optional<AccountView> account_view = {};
  std::optional<AutostartView> autostart = {};
  std::optional<desktopinstall::State> install = {};
  std::optional<AccessHelperLine> helper = {};
  bool start_busy = false;
  std::string update_error = {};
  std::string panel_status = {};
  std::string update = {};  // update offer mode
  std::optional<uistate::FraudReport> fraud = {};
  // A ready company-access view. Company access computes its card from its
  // own state, which this build does not have; previews give the view whole.
  std::optional<AccessMain> access = {};
};

// What an installation offers.
struct ScreenEnv {
  std::string platform = {};
  ScreenCaps caps = {};
  bool install = false;
  bool account = false;
  bool fraud = false;
  bool permissions = false;

  // "fraud", "account", "consent", "install", "permanent", "temporary",
  // "permissions"; any other name is not offered.
  bool Has(std::string_view feature) const;
};

struct ScreenState {
  std::string name = {};
  uistate::Status status = {};
  DisplaySeed seed = {};
  bool more = false;  // the details are expanded
  std::vector<std::string> needs = {};
  std::string update = {};  // update offer mode; empty: none offered
  bool consent = false;
  int work_area = 0;

  bool Available(const ScreenEnv& env) const;
  std::optional<AccountView> SeededAccount(std::string_view lang, const ScreenEnv& env) const;
  std::optional<AutostartView> SeededAutostart(std::string_view lang, const ScreenEnv& env) const;
  ScreenInput Input(std::string_view lang, uistate::Time now, const ScreenEnv& env) const;
};

// This build's installation: consent in the window, account linking, fraud
// reports and permission handling; no installer, no company access.
ScreenEnv BuildEnv();
// This build's installation with every feature `state` needs turned on, so
// that a preview shows what the state describes.
ScreenEnv EnvFor(const ScreenState& state);

// The moment every preview is computed at.
uistate::Time PreviewNow();

// The preview catalogue, in a fixed order with unique names.
const std::vector<ScreenState>& PreviewStates();

// The payload input of a preview state in `lang`: its screen input, and a
// sample request while the state awaits a consent decision.
PayloadInput PreviewPayloadInput(const ScreenState& state, std::string_view lang);

}  // namespace qv::desktop
