#include "video/tiles/pack.h"

#include <cstddef>

#include "video/tiles/errors.h"
#include "video/tiles/relay_frame.h"

namespace qv::tiles {

Result<std::vector<std::vector<std::uint8_t>>> Pack(std::uint32_t seq, std::uint16_t monitor_id,
                                                    std::uint16_t width, std::uint16_t height,
                                                    std::uint8_t format, std::uint8_t flags,
                                                    const std::vector<EncodedRect>& rects, int most,
                                                    int target) {
  if (most < 1 || most > kMaxRelayMessage) most = kMaxRelayMessage;
  if (target < 1 || target > most) target = most;
  const auto per_rect = [](const EncodedRect& r) {
    return static_cast<std::int64_t>(kTileFrameRectBytes) +
           static_cast<std::int64_t>(r.data.size());
  };
  for (const EncodedRect& r : rects) {
    if (kMessageOverhead + per_rect(r) > most) return Fail(ErrRectTooLarge());
  }

  // Where each message starts, as an index into rects.
  std::vector<std::size_t> starts = {0};
  std::int64_t size = kMessageOverhead;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const bool holds_some = i > starts.back();
    if (holds_some && size + per_rect(rects[i]) > target) {
      starts.push_back(i);
      size = kMessageOverhead;
    }
    size += per_rect(rects[i]);
  }

  std::vector<std::vector<std::uint8_t>> messages(starts.size());
  std::vector<FrameRect> frame;
  for (std::size_t m = 0; m < starts.size(); ++m) {
    const std::size_t end = m + 1 < starts.size() ? starts[m + 1] : rects.size();
    frame.clear();
    for (std::size_t i = starts[m]; i < end; ++i) {
      const EncodedRect& r = rects[i];
      frame.push_back(FrameRect{
          static_cast<std::uint16_t>(r.rect.x), static_cast<std::uint16_t>(r.rect.y),
          static_cast<std::uint16_t>(r.rect.w), static_cast<std::uint16_t>(r.rect.h), r.data});
    }
    std::uint8_t message_flags = flags & kFlagsEveryMessage;
    if (m == 0) message_flags |= flags & kFlagFirstOnly;
    if (m + 1 == starts.size()) message_flags |= kFlagLast;
    std::vector<std::uint8_t>& out = messages[m];
    out.push_back(kRelayTileHeader);
    out.push_back(kRelayFlagsPlain);
    AppendFrame(out, seq, monitor_id, width, height, format, message_flags, frame);
  }
  return messages;
}

}  // namespace qv::tiles
