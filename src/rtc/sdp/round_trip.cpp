#include "rtc/sdp/round_trip.h"

#include <string>

#include "rtc/sdp/sdp.h"

namespace qv::rtc::sdp {

namespace {

// Reads every accessor so a fuzzer reaches their parsers too.
void TouchAccessors(const SessionDescription& d) {
  (void)d.Groups();
  (void)d.BundleGroups();
  (void)d.Fingerprints();
  (void)RemoteFingerprint(d);
  for (const MediaDescription& m : d.media) {
    (void)m.Mid();
    (void)m.GetDirection();
    (void)m.Codecs();
    (void)m.Fingerprints();
    (void)m.Setup();
    (void)m.Candidates();
    (void)m.Extmaps();
    (void)m.Msids();
    (void)m.Ssrcs();
    (void)m.SsrcGroups();
    (void)m.SctpPort();
    (void)m.MaxMessageSize();
    (void)IceParametersFor(d, m);
  }
}

}  // namespace

Result<void> CheckRoundTrip(std::string_view text) {
  auto first = Parse(text);
  if (!first) return {};
  TouchAccessors(*first);
  const std::string written = Write(*first);
  auto second = Parse(written);
  if (!second) {
    return Fail(Error::Wrap("sdp round trip: written text does not parse: " + second.error().Text(),
                            {second.error()}));
  }
  if (*second != *first) return Fail(Error::New("sdp round trip: second parse differs"));
  if (Write(*second) != written) return Fail(Error::New("sdp round trip: second write differs"));
  return {};
}

}  // namespace qv::rtc::sdp
