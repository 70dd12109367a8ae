// An X client of the test's own that records the input which really
// arrives: a window over the whole screen, holding the keyboard focus,
// read by a thread of its own so that key events are translated against
// the keymap of their moment (a spare keycode bound for one character is
// unbound again soon after).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::xtest {

struct ArrivedEvent {
  enum class Kind { kKeyPress, kKeyRelease, kButtonPress, kButtonRelease, kMotion };
  Kind kind = Kind::kMotion;
  unsigned keycode = 0;
  // The keysyms of the key's first two columns when it arrived.
  std::uint32_t keysym_plain = 0;
  std::uint32_t keysym_shifted = 0;
  std::uint32_t keysym = 0;  // as the event's own state selects
  unsigned state = 0;        // modifier and button mask
  unsigned button = 0;
  int x = 0;  // root coordinates
  int y = 0;
  unsigned long time_ms = 0;  // server time
  std::chrono::steady_clock::time_point received;
};

class XEventRecorder {
 public:
  static Result<std::unique_ptr<XEventRecorder>> Start(const std::string& display_name);
  ~XEventRecorder();

  // Waits at most `timeout` until `pred` holds for the events so far;
  // returns the events either way.
  std::vector<ArrivedEvent> WaitFor(
      const std::function<bool(const std::vector<ArrivedEvent>&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for `n` events of `kind` (counted from the last Clear).
  std::vector<ArrivedEvent> WaitForCount(
      ArrivedEvent::Kind kind, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<ArrivedEvent> Take();  // the events so far, cleared
  // Called on the reader thread for every event as it arrives.
  void SetListener(std::function<void(const ArrivedEvent&)> listener);

  // The whole core keymap as keysyms, for before/after comparisons.
  std::vector<std::uint32_t> KeymapSnapshot();

 private:
  struct State;
  explicit XEventRecorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::size_t CountKind(const std::vector<ArrivedEvent>& events, ArrivedEvent::Kind kind);

}  // namespace qv::xtest
