// The first audio section of a viewer's offer, as the peer reads it to decide
// whether to send audio. A plain text scan: the offer may carry anything.
#pragma once

#include <string>
#include <string_view>

namespace qv::audiohost {

// What the first audio section of an offer holds. Usable: Opus 48000/2 under
// one of its payload types, a port other than 0, and "a=recvonly".
struct OfferAudio {
  bool present = false;
  bool usable = false;
  std::string mid;
};
OfferAudio ScanOfferAudio(std::string_view sdp);

}  // namespace qv::audiohost
