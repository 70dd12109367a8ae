#include <string>
#include <string_view>

#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/update.h"
#include "foundation/buildinfo/url.h"

namespace qv::buildinfo {

const Error& ErrInvalidBackendEndpoint() {
  static const Error err = Error::New("invalid backend endpoint");
  return err;
}

const Error& ErrUnsupportedBackendScheme() {
  static const Error err = Error::New("unsupported backend scheme");
  return err;
}

const Error& ErrUnexpectedBackendPath() {
  static const Error err = Error::New("unexpected backend path");
  return err;
}

Result<std::string> OriginFromWebSocket(std::string_view signaling_url) {
  auto u = ParseURL(signaling_url);
  if (!u || u->host.empty() || u->has_user) return Fail(ErrInvalidBackendEndpoint());
  std::string scheme;
  if (u->scheme == "wss") {
    scheme = "https";
  } else if (u->scheme == "ws") {
    scheme = "http";
  } else {
    return Fail(ErrUnsupportedBackendScheme());
  }
  if (u->path != "/ws" || u->HasQueryOrFragment()) {
    return Fail(ErrUnexpectedBackendPath());
  }
  return scheme + "://" + u->host;
}

bool ValidateOfficialDownloadURLForPlatform(std::string_view signaling_url,
                                            std::string_view build_id,
                                            std::string_view download_url,
                                            std::string_view platform) {
  auto origin = OriginFromWebSocket(signaling_url);
  if (!origin) return false;
  auto spec = SpecForPlatform(platform);
  if (!spec) return false;
  auto path = OfficialDownloadPath(build_id, *spec);
  if (!path) return false;
  auto u = ParseURL(download_url);
  if (!u || u->has_user || u->HasQueryOrFragment()) return false;
  if (u->scheme != "https" && u->scheme != "http") return false;
  return u->Origin() == *origin && u->path == *path;
}

}  // namespace qv::buildinfo
