// The view payload: the one JSON record the window's page fetches after each
// "view-changed" event. Built afresh on every call from one snapshot of the
// controller and the screen model; nothing of it is kept.
//
//   json::Value v = GetView(controller);   // marks a shown consent request
//   json::Write(v);
//
// BuildViewPayload is pure and may run on any thread; GetView calls the
// controller, whose methods take its own locks.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/screen/screen.h"
#include "hostui/account.h"
#include "hostui/hostlabels/zone.h"
#include "signaling/consent.h"

namespace qv::hostui {
class Controller;
struct Snapshot;
}  // namespace qv::hostui

namespace qv::desktop {

// The platform the payload names; the page chooses its platform texts by it.
inline constexpr std::string_view kPayloadPlatform = hostui::kHostPlatform;

// Everything the payload is made of.
struct PayloadInput {
  // The screen's input; its view, chrome and copied flag are the snapshot's,
  // its lang the controller's language code.
  ScreenInput screen = {};
  // The pending request, only while the window has not decided it.
  std::optional<signaling::ConsentRequest> consent = {};
  // What is left of the approve delay for that request.
  std::chrono::nanoseconds approve_wait{};
  bool approve_delay_on = true;  // the approve delay setting is above zero
  std::chrono::system_clock::time_point now;
  std::optional<hostlabels::Zone> zone = {};  // none: the local zone
};

// The language the payload declares: the code when the catalogue has it,
// otherwise "en", the language the fallback texts are in.
std::string DeclaredLanguage(std::string_view code);

// "connecting", "code", ..., "error"; "unknown" for any other number.
std::string CardNameOf(uistate::Card card);

nlohmann::ordered_json ViewJson(const uistate::View& view);
nlohmann::ordered_json ChromeJson(const uistate::Chrome& chrome);

nlohmann::ordered_json BuildViewPayload(const PayloadInput& in);

// What GetView reads of the controller; the controller's methods of the
// same names, each taking the controller's own locks.
class ViewSource {
 public:
  virtual ~ViewSource() = default;
  virtual hostui::Snapshot GetSnapshot() = 0;
  virtual std::string Language() = 0;
  virtual bool FileBusy() = 0;
  virtual bool ConsentInWindow() = 0;
  virtual bool ConsentDecided(const std::string& request_id) = 0;
  virtual void MarkConsentShown(const std::string& request_id) = 0;
  virtual std::chrono::nanoseconds ConsentApproveWait(const std::string& request_id) = 0;
  virtual std::chrono::nanoseconds ConsentApproveDelay() = 0;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual hostui::AccountView AccountRow() = 0;
  virtual hostui::AutostartView AutostartRow() = 0;
  virtual std::optional<hostui::StartQuestion> StartQuestionView() = 0;
};

// The payload of the source now. Marks a pending, undecided request as
// shown, so that its approve delay runs from the first fetch that carried it.
nlohmann::ordered_json GetView(ViewSource& source);
nlohmann::ordered_json GetView(hostui::Controller& controller);

}  // namespace qv::desktop
