// What only the window can do, as the application object asks for it. The
// shell's Window implements it over GTK; the application object's tests use a
// recording stand-in.
//
// Threads: every call may come from any thread. The implementation carries
// the work to the toolkit's thread; calls that answer (size, dialogs, file
// picking, clipboard) wait for that answer, and answer "no" once the window
// is closing instead of waiting for a loop that no longer runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::desktop {

struct WindowSize {
  int width = 0;
  int height = 0;
};

// A modal No/Yes question in plain text (never markup).
struct Question {
  std::string title;
  std::string text;
  bool warning = false;
  std::string no_label;  // the default and the cancel answer
  std::string yes_label;
};

class WindowContext {
 public:
  virtual ~WindowContext() = default;

  // Runs `task` later on the toolkit's thread; dropped once the window is gone.
  virtual void Post(std::function<void()> task) = 0;
  // Tells the page that the view changed ("view-changed"). Toolkit thread.
  virtual void EmitViewChanged() = 0;

  // Unminimises and shows the window.
  virtual void Show() = 0;
  // Shows it and holds it above other windows for a moment, so that a
  // decision waiting in it is seen.
  virtual void Raise() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // The window's current size; zero when it has none.
  virtual WindowSize Size() = 0;
  virtual void Resize(WindowSize size) = 0;

  virtual Result<void> CopyText(const std::string& text) = 0;
  // True only when the user chose Yes.
  virtual bool Ask(const Question& question) = 0;
  // The chosen file's path; nullopt when the user cancelled.
  virtual Result<std::optional<std::string>> PickFile(const std::string& title) = 0;
  // Ends the toolkit's run loop.
  virtual void Quit() = 0;
};

}  // namespace qv::desktop
