// What the controller asks of the window. The shell implements it over the
// window toolkit; the controller works without one (every caller tests for
// its absence).
#pragma once

#include <string>

#include "core/error.h"

namespace qv::hostui {

class Effects {
 public:
  virtual ~Effects() = default;
  // A No/Yes question; true on Yes. `warning` gives it the warning style.
  virtual bool Confirm(const std::string& title, const std::string& text, bool warning) = 0;
  virtual Result<void> CopyText(const std::string& text) = 0;
  // Opens the folder in the file manager, making it first when missing.
  virtual Result<void> OpenFolder(const std::string& path) = 0;
  virtual Result<void> OpenURL(const std::string& address) = 0;
  virtual void Quit() = 0;
};

}  // namespace qv::hostui
