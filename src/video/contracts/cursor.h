// The cursor sampler contract: where the pointer is on a monitor and what it
// looks like, for the cursor stream. This build has no cursor sampling of its
// own (the capture composites the cursor into the frames), so its only
// sampler is UnavailableCursorSampler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::video {

// How the cursor reaches the viewer; a text type.
using CursorEmbeddingPolicy = std::string;
inline constexpr std::string_view kCursorEmbeddingUnavailable = "unavailable";

// A display and its rectangle on the desktop.
struct CursorMonitorGeometry {
  int id = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct CursorImage {
  std::uint64_t id = 0;
  int width = 0;
  int height = 0;
  int hotspot_x = 0;
  int hotspot_y = 0;
  std::vector<std::uint8_t> png;      // the cursor as a PNG picture
  std::vector<std::uint8_t> xor_png;  // its XOR mask as a PNG picture
};

struct CursorSample {
  bool visible = false;
  int x = 0;
  int y = 0;
  std::shared_ptr<const CursorImage> shape;  // may be absent
};

class CursorSampler {
 public:
  virtual ~CursorSampler() = default;
  virtual void Close() = 0;
  virtual CursorEmbeddingPolicy Embedding() const = 0;
  virtual Result<CursorSample> Sample(const CursorMonitorGeometry& monitor) = 0;
};

// Holds no state: the cursor stream makes one as a plain value. Thread-safe.
class UnavailableCursorSampler final : public CursorSampler {
 public:
  // CursorSampler:
  void Close() override {}
  // "unavailable".
  CursorEmbeddingPolicy Embedding() const override;
  // Always ErrCursorSamplingUnavailable.
  Result<CursorSample> Sample(const CursorMonitorGeometry& monitor) override;
};

}  // namespace qv::video
