#include "platform/privacy/privacy.h"

#include "core/format.h"

namespace qv::platform {

namespace {

bool ValidUtf8Text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Error UnknownPrivacyPermission(const std::string& kind) {
  return Errorf("unknown privacy permission %q", kind);
}

Error SettingsPaneError(const std::string& kind) {
  return Errorf("could not open the macOS privacy settings pane %q", kind);
}

Error OpenURLError(int code) { return Errorf("macos: open URL failed (%d)", code); }

int CheckOpenableURL(std::string_view link) {
  if (link.empty() || !ValidUtf8Text(link)) return kOpenURLNotText;
  for (char ch : link) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return kOpenURLNotURL;
  }
  const std::size_t colon = link.find(':');
  std::string scheme;
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && SchemeChar(link[i], i == 0);
    if (ok) {
      for (std::size_t i = 0; i < colon; ++i) {
        const char c = link[i];
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
    }
  }
  if (scheme != "http" && scheme != "https") return kOpenURLBadScheme;
  // A web address needs its authority: "https:x" names no host to open.
  const std::string_view rest = link.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/') return kOpenURLNotURL;
  return kOpenURLOk;
}

Result<bool> OpenPermissionPane(PrivacyShell& shell, PromptStore* store, const std::string& kind) {
  if (!KnownPermissionKind(kind)) return Fail(ErrUnknownPermissionKind());
  const PermissionState state = shell.Permissions();
  const PromptGrants grants{.screen_recording = state.screen_capture,
                            .accessibility = state.accessibility,
                            .screen_recording_needs_relaunch = state.relaunch_needed};
  return OpenPermissionPaneWith(shell, store, kind, state.relaunch_needed, grants);
}

}  // namespace qv::platform
