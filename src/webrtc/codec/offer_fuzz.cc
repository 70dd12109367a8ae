// libFuzzer entry point for what a viewer's offer puts before codec
// selection: the video rows, their format parameters, the pairing with the
// host's rows, the H.264 receiver capability and recipes, the H.265 level
// rule and the decode hint. The input is the offer's SDP text. Nothing may
// crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "webrtc/codec/decode_hint.h"
#include "webrtc/codec/h264_admission.h"
#include "webrtc/codec/offered_codecs.h"
#include "webrtc/stack_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  static const auto registered = qv::webrtc::SupportedVideoCodecs();
  const auto rows = qv::webrtc::ParseVideoCodecsFromSDP(sdp);
  (void)qv::webrtc::SummarizeOfferedCodecs(rows);
  const std::vector<qv::webrtc::Geometry> geometries{{1920, 1080}, {1280, 720}};
  for (const auto& row : rows) {
    (void)qv::webrtc::ParseFmtpParameters(row.fmtp);
    (void)qv::webrtc::H265OfferServesGeometries(row.fmtp, geometries, 30);
    (void)qv::webrtc::EncoderCanProduce("H265", "HEVC_Main_AutoLevel", row);
  }
  for (const char* mime : {"video/AV1", "video/H265", "video/H264", "video/VP8"}) {
    for (const auto& c : qv::webrtc::OfferedCandidates(rows, registered, mime)) {
      if (std::string_view(mime) != "video/H264") continue;
      auto cap = qv::webrtc::ParseH264ReceiverCapability(c.remote.fmtp);
      if (cap) (void)qv::webrtc::RecipesForCapability("high", geometries, 30, *cap);
    }
  }
  (void)qv::webrtc::ParseDecodeHint(sdp);
  return 0;
}
