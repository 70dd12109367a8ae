// libFuzzer entry point for the three depacketizers, which read payloads from
// the network, and for the packetizers' round trip. The first byte picks the
// codec and a payload size; the rest is split into payloads by 1-byte length
// prefixes for the depacketizer, and read whole as a frame for the round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/h265_packetizer.h"
#include "rtc/rtp/vp8_packetizer.h"

namespace {

using namespace qv::rtc::rtp;

constexpr std::size_t kMaxPayloads = 64;

std::vector<uint8_t> Normalized(std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  auto nals = SplitAnnexB(frame);
  if (!nals) std::abort();
  for (auto nal : *nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int codec = data[0] % 3;
  const std::size_t max_payload = 5 + (data[0] >> 2);
  const std::span<const uint8_t> rest(data + 1, size - 1);

  std::unique_ptr<Packetizer> packetizer;
  std::unique_ptr<Depacketizer> depacketizer;
  if (codec == 0) {
    packetizer = std::make_unique<H264Packetizer>();
    depacketizer = std::make_unique<H264Depacketizer>();
  } else if (codec == 1) {
    packetizer = std::make_unique<H265Packetizer>();
    depacketizer = std::make_unique<H265Depacketizer>();
  } else {
    packetizer = std::make_unique<Vp8Packetizer>(static_cast<uint16_t>(size));
    depacketizer = std::make_unique<Vp8Depacketizer>();
  }

  // Hostile payloads.
  std::vector<std::span<const uint8_t>> payloads;
  for (std::size_t i = 0; i < rest.size() && payloads.size() < kMaxPayloads;) {
    const std::size_t len = std::min<std::size_t>(rest[i], rest.size() - i - 1);
    payloads.push_back(rest.subspan(i + 1, len));
    i += 1 + len;
  }
  if (auto frame = depacketizer->Depacketize(payloads)) {
    if (frame->empty()) std::abort();
    if (codec != 2 && (frame->size() < 5 || (*frame)[0] != 0 || (*frame)[1] != 0 ||
                       (*frame)[2] != 0 || (*frame)[3] != 1)) {
      std::abort();
    }
  }

  // The round trip: whatever the packetizer accepts comes back.
  auto sent = packetizer->Packetize(rest, max_payload);
  if (!sent) return 0;
  std::vector<std::span<const uint8_t>> views;
  for (std::size_t i = 0; i < sent->size(); ++i) {
    const Payload& p = (*sent)[i];
    if (p.data.size() > max_payload || p.marker != (i + 1 == sent->size())) std::abort();
    views.emplace_back(p.data);
  }
  auto back = depacketizer->Depacketize(views);
  if (codec == 2) {
    const bool valid = ParseVp8FrameHeader(rest).has_value();
    if (back.has_value() != valid) std::abort();
    if (back && !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) std::abort();
  } else if (!back || *back != Normalized(rest)) {
    std::abort();
  }
  return 0;
}
