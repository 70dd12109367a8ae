// The viewer's decode hint: one SDP attribute in the video section,
//   a=x-quorvane-decode:av1=hw;hevc=sw;h264=hw;vp8=sw;size=1920x1080
// saying per codec whether the viewer decodes it in hardware, in software or
// not at all, and up to which picture size. Codec selection orders its
// attempts by it. The hint is advice from the network: anything malformed
// makes the whole hint invalid, and an invalid hint changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::webrtc {

inline constexpr std::string_view kDecodeHintPrefix = "a=x-quorvane-decode:";
inline constexpr std::size_t kDecodeHintMaxLine = 200;

enum class DecodeSupport : std::uint8_t { kUnstated = 0, kHardware = 1, kSoftware = 2, kNo = 3 };

struct DecodeHint {
  // Keys "AV1", "HEVC", "H264", "VP8".
  std::map<std::string, DecodeSupport, std::less<>> values;
  int width = 0;  // both 0: no size
  int height = 0;

  DecodeSupport For(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? DecodeSupport::kUnstated : it->second;
  }
  friend bool operator==(const DecodeHint&, const DecodeHint&) = default;
};

// The first hint attribute inside a video section; none when there is no
// such line or it is invalid.
std::optional<DecodeHint> ParseDecodeHint(std::string_view sdp);
// One attribute line, prefix included (at most 200 bytes).
std::optional<DecodeHint> ParseDecodeHintAttribute(std::string_view line);
// "WxH", each side 1..16384.
std::optional<std::pair<int, int>> ParseDecodeHintSize(std::string_view value);

// Whether QUORVANE_DISABLE_DECODE_HINT is exactly "1" (blanks around it
// ignored). `getenv` reads a variable; empty means the process environment.
bool DecodeHintDisabled(
    const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// The peer's last valid hint: each offer's valid hint replaces it; an offer
// without one (or with an invalid one) uses it. Thread-safe.
class DecodeHintMemory {
 public:
  // The hint to use for this offer; with `disabled` none, and the memory is
  // neither read nor changed.
  std::optional<DecodeHint> Resolve(std::string_view sdp, bool disabled);

 private:
  std::mutex mu_;
  std::optional<DecodeHint> last_;  // guarded by mu_
};

}  // namespace qv::webrtc
