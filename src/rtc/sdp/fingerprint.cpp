// The DTLS fingerprint a remote description pins (RFC 8122, RFC 8842).
// Pinning one certificate is the whole point: a description whose sections
// name different certificates is refused rather than resolved, and only
// sha-256, which every browser sends, is accepted.

#include <optional>
#include <string>

#include "core/format.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/text.h"

namespace qv::rtc::sdp {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks one fingerprint and returns it with a canonical algorithm name and
// upper-case value, so that sections differing only in case agree.
Result<Fingerprint> Canonical(const Fingerprint& f) {
  if (!internal::EqualsIgnoreCase(f.algorithm, "sha-256")) {
    return Fail(
        Errorf("sdp: unsupported fingerprint algorithm %s", internal::Snippet(f.algorithm)));
  }
  if (auto bytes = FingerprintBytes(f.value); !bytes) return Fail(bytes.error());
  std::string value(f.value);
  for (char& c : value) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return Fingerprint{"sha-256", std::move(value)};
}

}  // namespace

const Error& ErrNoFingerprint() {
  static const Error err = Error::New("sdp: no DTLS fingerprint");
  return err;
}

const Error& ErrConflictingFingerprints() {
  static const Error err = Error::New("sdp: conflicting DTLS fingerprints");
  return err;
}

Result<std::vector<std::uint8_t>> FingerprintBytes(std::string_view value) {
  // "XX" then 31 times ":XX".
  if (value.size() != 32 * 3 - 1) {
    return Fail(Error::New("sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(32);
  for (std::size_t i = 0; i < value.size(); i += 3) {
    const int hi = HexValue(value[i]);
    const int lo = HexValue(value[i + 1]);
    const bool sep_ok = i + 2 == value.size() || value[i + 2] == ':';
    if (hi < 0 || lo < 0 || !sep_ok) {
      return Fail(Error::New("sdp: sha-256 fingerprint is not 32 colon-separated hex bytes"));
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<Fingerprint> RemoteFingerprint(const SessionDescription& description) {
  auto session = description.Fingerprints();
  if (!session) return Fail(session.error());
  std::optional<Fingerprint> pinned;
  auto take = [&](const std::vector<Fingerprint>& list) -> Result<void> {
    for (const Fingerprint& f : list) {
      auto c = Canonical(f);
      if (!c) return Fail(c.error());
      if (!pinned) {
        pinned = std::move(*c);
      } else if (*pinned != *c) {
        return Fail(ErrConflictingFingerprints());
      }
    }
    return {};
  };
  // Every fingerprint counts, the session level's too even where each
  // section has its own: a peer may read either, so they must all agree.
  for (const MediaDescription& m : description.media) {
    auto own = m.Fingerprints();
    if (!own) return Fail(own.error());
    if (auto r = take(*own); !r) return Fail(r.error());
  }
  if (auto r = take(*session); !r) return Fail(r.error());
  if (!pinned) return Fail(ErrNoFingerprint());
  return std::move(*pinned);
}

}  // namespace qv::rtc::sdp
