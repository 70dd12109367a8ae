#include "services/input/key_tables.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>

#include "core/format.h"

namespace qv::input {
namespace {

struct Row {
  std::string_view name;
  std::uint32_t keysym;
};

// Keys by their place on a US keyboard. The keymap decides which keycode
// carries each keysym, so any layout that has the symbol types it.
constexpr auto kCodes = std::to_array<Row>({
    {"KeyA", XK_a},
    {"KeyB", XK_b},
    {"KeyC", XK_c},
    {"KeyD", XK_d},
    {"KeyE", XK_e},
    {"KeyF", XK_f},
    {"KeyG", XK_g},
    {"KeyH", XK_h},
    {"KeyI", XK_i},
    {"KeyJ", XK_j},
    {"KeyK", XK_k},
    {"KeyL", XK_l},
    {"KeyM", XK_m},
    {"KeyN", XK_n},
    {"KeyO", XK_o},
    {"KeyP", XK_p},
    {"KeyQ", XK_q},
    {"KeyR", XK_r},
    {"KeyS", XK_s},
    {"KeyT", XK_t},
    {"KeyU", XK_u},
    {"KeyV", XK_v},
    {"KeyW", XK_w},
    {"KeyX", XK_x},
    {"KeyY", XK_y},
    {"KeyZ", XK_z},
    {"Digit0", XK_0},
    {"Digit1", XK_1},
    {"Digit2", XK_2},
    {"Digit3", XK_3},
    {"Digit4", XK_4},
    {"Digit5", XK_5},
    {"Digit6", XK_6},
    {"Digit7", XK_7},
    {"Digit8", XK_8},
    {"Digit9", XK_9},
    {"Minus", XK_minus},
    {"Equal", XK_equal},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backslash", XK_backslash},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"Backquote", XK_grave},
    {"Comma", XK_comma},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"IntlBackslash", XK_less},
    {"IntlRo", XK_underscore},
    {"IntlYen", XK_yen},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Space", XK_space},
    {"Backspace", XK_BackSpace},
    {"Escape", XK_Escape},
    {"CapsLock", XK_Caps_Lock},
    {"Help", XK_Help},
    {"ContextMenu", XK_Menu},
    {"ShiftLeft", XK_Shift_L},
    {"ShiftRight", XK_Shift_R},
    {"ControlLeft", XK_Control_L},
    {"ControlRight", XK_Control_R},
    {"AltLeft", XK_Alt_L},
    {"AltRight", XK_Alt_R},
    {"MetaLeft", XK_Super_L},
    {"MetaRight", XK_Super_R},
    {"F1", XK_F1},
    {"F2", XK_F2},
    {"F3", XK_F3},
    {"F4", XK_F4},
    {"F5", XK_F5},
    {"F6", XK_F6},
    {"F7", XK_F7},
    {"F8", XK_F8},
    {"F9", XK_F9},
    {"F10", XK_F10},
    {"F11", XK_F11},
    {"F12", XK_F12},
    {"F13", XK_F13},
    {"F14", XK_F14},
    {"F15", XK_F15},
    {"F16", XK_F16},
    {"F17", XK_F17},
    {"F18", XK_F18},
    {"F19", XK_F19},
    {"F20", XK_F20},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadAdd", XK_KP_Add},
    {"NumLock", XK_Num_Lock},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadSubtract", XK_KP_Subtract},
    {"NumpadEqual", XK_KP_Equal},
    {"Numpad0", XK_KP_0},
    {"Numpad1", XK_KP_1},
    {"Numpad2", XK_KP_2},
    {"Numpad3", XK_KP_3},
    {"Numpad4", XK_KP_4},
    {"Numpad5", XK_KP_5},
    {"Numpad6", XK_KP_6},
    {"Numpad7", XK_KP_7},
    {"Numpad8", XK_KP_8},
    {"Numpad9", XK_KP_9},
});
static_assert(kCodes.size() == 117);

constexpr auto kNames = std::to_array<Row>({
    {"OS", XK_Super_L},          {"Meta", XK_Super_L},
    {"Alt", XK_Alt_L},           {"Shift", XK_Shift_L},
    {"Control", XK_Control_L},   {"CapsLock", XK_Caps_Lock},
    {"Enter", XK_Return},        {"Tab", XK_Tab},
    {"Esc", XK_Escape},          {"Escape", XK_Escape},
    {"Backspace", XK_BackSpace}, {"Del", XK_Delete},
    {"Delete", XK_Delete},       {"Help", XK_Help},
    {"Home", XK_Home},           {"End", XK_End},
    {"PageUp", XK_Prior},        {"PageDown", XK_Next},
    {"ArrowUp", XK_Up},          {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},      {"ArrowRight", XK_Right},
    {"ContextMenu", XK_Menu},
});
static_assert(kNames.size() == 23);

template <std::size_t N>
std::optional<std::uint32_t> Lookup(const std::array<Row, N>& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return row.keysym;
  }
  return std::nullopt;
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint32_t> CodeKeysym(std::string_view code) { return Lookup(kCodes, code); }
std::optional<std::uint32_t> NameKeysym(std::string_view key) { return Lookup(kNames, key); }

std::vector<std::pair<std::string_view, std::uint32_t>> CodeTable() {
  std::vector<std::pair<std::string_view, std::uint32_t>> rows;
  for (const auto& row : kCodes) rows.emplace_back(row.name, row.keysym);
  return rows;
}

std::string_view KeyClass(std::string_view text) {
  if (OneOf(text, {"End", "Home", "Insert", "PageUp", "Delete", "PageDown", "ArrowUp", "ArrowDown",
                   "ArrowLeft", "ArrowRight"})) {
    return "navigation";
  }
  if (OneOf(text, {"Tab", "Enter", "Pause", "Escape", "NumLock", "CapsLock", "Backspace",
                   "ScrollLock", "ContextMenu", "PrintScreen"})) {
    return "named";
  }
  if (OneOf(text, {"AltLeft", "AltRight", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight",
                   "ControlLeft", "ControlRight"})) {
    return "modifier";
  }
  if (text.size() >= 2 && text[0] == 'F' &&
      std::all_of(text.begin() + 1, text.end(), IsAsciiDigit)) {
    return "function";
  }
  if (text.size() == 4 && text.starts_with("Key") && text[3] >= 'A' && text[3] <= 'Z') {
    return "letter";
  }
  if ((text.size() == 6 && text.starts_with("Digit") && IsAsciiDigit(text[5])) ||
      (text.size() == 7 && text.starts_with("Numpad") && IsAsciiDigit(text[6]))) {
    return "digit";
  }
  return "punctuation";
}

std::string FormatKeyLog(std::string_view event, std::string_view /*key*/, std::string_view code,
                         int modifiers) {
  const std::string_view cls = KeyClass(code);
  if (cls == "modifier") return Sprintf("%s count=1 class=%s mod=%d", event, cls, modifiers);
  if (cls == "named" || cls == "navigation" || cls == "function") {
    return Sprintf("%s count=1 class=%s name=%s mod=%d", event, cls, code, modifiers);
  }
  return Sprintf("%s count=1 class=printable", event);
}

bool IsIgnoredKey(std::string_view key) {
  return OneOf(key, {"Dead", "Compose", "Process", "Unidentified"});
}

bool KeyTravelsAsText(std::string_view key, std::string_view code, int modifiers) {
  if (key.empty() || key.size() > 64 || IsIgnoredKey(key)) return false;
  if (modifiers & (2 | 8)) return false;
  // Alt with a plain ASCII key is a shortcut on this desktop (menus,
  // window keys), not a character: only a key that Alt turned into another
  // character (Option-å from a Mac viewer) travels as text.
  if ((modifiers & 4) && key.size() == 1) return false;
  for (std::string_view cls : {KeyClass(code), KeyClass(key)}) {
    if (OneOf(cls, {"named", "navigation", "function", "modifier"})) return false;
  }
  const std::u32string cps = DecodeUtf8(key);
  bool above_ascii = false;
  for (char32_t cp : cps) {
    if (cp == kInvalidCodePoint || cp < 0x20 || cp == 0x7F) return false;
    if (cp > 0x7F) above_ascii = true;
  }
  return cps.size() == 1 || above_ascii;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + static_cast<std::size_t>(len) <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(kInvalidCodePoint);
      ++i;  // resynchronise on the next byte
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp == kInvalidCodePoint) continue;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int Utf16Units(std::u32string_view text) {
  int units = 0;
  for (char32_t cp : text) units += Utf16Units(cp);
  return units;
}

std::u32string NormalizeText(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (cp == U'\r') {
      out.push_back(U'\n');
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      continue;
    }
    if (cp == U'\n' || cp == U'\t') {
      out.push_back(cp);
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || cp == kInvalidCodePoint) continue;
    out.push_back(cp);
  }
  return out;
}

std::string NormalizeText(std::string_view utf8) {
  return EncodeUtf8(NormalizeText(DecodeUtf8(utf8)));
}

// Relative moves are carried out when they arrive, but not offered: the
// viewer keeps sending absolute positions, which need no pointer lock.
bool RelativeMoveSupported() { return false; }

}  // namespace qv::input
