// The browser and the file manager, reached through GIO with the address as
// one argument: no shell ever sees it.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"
#include "desktop/app/app.h"

namespace qv::desktop {
namespace {

const Error& ErrNotWebAddress() {
  static const Error err = Error::New("only http and https addresses are opened");
  return err;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(char* p) const { g_free(p); }
};
struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

Result<void> LaunchUri(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    return Fail(Error::New(Sprintf("open %s: %s", uri, err ? err->message : "failed")));
  }
  return {};
}

}  // namespace

bool IsWebAddress(std::string_view address) {
  if (address.empty() || address.size() > 8192) return false;
  // No blanks or control characters: what is opened is what was checked.
  for (const unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string text(address);
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return false;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return (scheme == "http" || scheme == "https") && host != nullptr && host[0] != '\0';
}

Result<void> OpenWebAddress(const std::string& address) {
  if (!IsWebAddress(address)) return Fail(ErrNotWebAddress());
  return LaunchUri(address.c_str());
}

Result<void> ShowFolder(const std::string& path) {
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  if (!uri) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    return Fail(Error::New(Sprintf("folder %q: %s", path, err ? err->message : "no address")));
  }
  return LaunchUri(uri.get());
}

}  // namespace qv::desktop
