// The start question: before hosting starts, an app that may install itself
// offers to install, to update the installed copy or to open it. Only the
// portable way of running exists on this platform, and the controller's
// install actions are switched off, so the question is never asked here;
// this is its state and its texts as built.
//
// StartGate holds the state; the controller asks it under no lock of its
// own (it has its own), and acts on what it answers.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "hostui/desktopinstall/state.h"

namespace qv::hostui {

// What the window shows. JSON keys in comments.
struct StartQuestion {
  std::string kind = {};          // "kind": "install", "update" or "open"
  std::string title = {};         // "title"
  std::string line = {};          // "line", omitted when empty
  std::string action_label = {};  // "actionLabel"
  bool shield = false;            // "shield", omitted when false
  std::string not_now = {};       // "notNow"
  bool busy = false;              // "busy", omitted when false
  bool operator==(const StartQuestion&) const = default;
};

// The question of `kind` in `lang`; none for any other kind.
std::optional<StartQuestion> BuildStartQuestion(const std::string& lang, const std::string& kind,
                                                bool busy);
// The catalogue key of a failed install.
std::string InstallFailureKey(const Error& err);
// The kind the state calls for, with an update offer standing or not; empty:
// no question.
std::string StartKind(const desktopinstall::State& state, bool update_offer);

class StartGate {
 public:
  // Ask at the next start (nothing when this copy runs installed).
  void SetAskAtStart(bool ask, bool runs_installed, bool install_disabled, bool has_effects);
  // At start: true when hosting waits for the question (the caller then
  // decides the kind and calls Decided).
  bool Hold(bool install_disabled, bool has_effects);
  // The kind is known; false: no question, hosting starts now.
  bool Decided(std::string kind);
  std::optional<StartQuestion> View(const std::string& lang) const;
  enum class Answer { kNothing, kRun, kRelease };
  // kRun: run the kind (busy is set); kRelease: hosting starts now.
  Answer Respond(bool yes, std::string* kind);
  // Clears the question; true when the start was held.
  bool Release();

 private:
  mutable std::mutex mu_;
  bool ask_ = false;       // guarded by mu_
  bool held_ = false;      // guarded by mu_
  std::string kind_;       // guarded by mu_
  bool busy_ = false;      // guarded by mu_
  bool declined_ = false;  // guarded by mu_
};

}  // namespace qv::hostui
