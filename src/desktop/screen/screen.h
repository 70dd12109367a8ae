// The declarative screen of the window: which header, which blocks in which
// order, and inside each block the elements with their texts, actions and
// layout hints. The page only lays it out and sends back the action names of
// what the user activates, so every visibility rule and text choice is made
// here. BuildScreen is a pure function of its input; any thread may call it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/screen/inputs.h"
#include "hostui/uistate/status.h"

namespace qv::desktop {

struct ScreenMenuItem {
  std::string text = {};
  std::string action = {};
};

// One control of a block. Everything but id and kind is left out of the JSON
// when empty or false.
struct ScreenElement {
  std::string id = {};    // role name; several steps may carry the same role
  std::string kind = {};  // "text", "button", "link", "icon", "code", "check",
                          // "split", "disclosure", "step"
  std::string style = {};
  std::string text = {};
  bool dot = false;
  std::string action = {};
  std::string emphasis = {};  // "filled", "brand" or "danger"
  bool disabled = false;
  bool checked = false;
  bool shield = false;
  std::string hint = {};
  std::string row = {};
  bool end = false;
  std::string box = {};  // "amber" or "info"
  bool edge = false;
  std::string mark = {};
  bool indent = false;
  std::vector<ScreenMenuItem> menu = {};
};

struct ScreenBlock {
  std::string id = {};
  std::string kind = {};
  std::vector<ScreenElement> elements = {};
};

struct Screen {
  std::string header = "full";  // "full" or "compact"
  std::string subtitle = {};
  std::string window_title = {};
  std::vector<ScreenBlock> top = {};
  std::vector<ScreenBlock> middle = {};
  std::vector<ScreenElement> footer = {};
  std::string close = "quit";  // "quit" or "hide"

  // Every element in display order: top blocks, middle blocks, footer.
  std::vector<ScreenElement> Elements() const;
};

// Everything BuildScreen reads.
struct ScreenInput {
  std::string lang = {};
  uistate::View view = {};
  uistate::Chrome chrome = {};
  AccessMain access = {};
  AccountView account = {};
  AutostartView autostart = {};
  bool copied = false;
  bool file_busy = false;
  bool consent = false;  // a consent request awaits the user's decision
  std::optional<StartQuestion> start = {};
  bool keep_running_on_close = false;
  ScreenCaps caps = {};
};

Screen BuildScreen(const ScreenInput& in);

// The text's whitespace-separated words joined by single spaces.
std::string FooterStatusLine(std::string_view text);

// The JSON the page reads under "screen": top and middle always lists, never
// null; blocks without elements carry no "elements" key.
nlohmann::ordered_json ScreenJson(const Screen& screen);
nlohmann::ordered_json ElementJson(const ScreenElement& element);

}  // namespace qv::desktop
