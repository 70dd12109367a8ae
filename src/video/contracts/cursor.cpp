#include "video/contracts/cursor.h"

#include "video/contracts/errors.h"

namespace qv::video {

CursorEmbeddingPolicy UnavailableCursorSampler::Embedding() const {
  return CursorEmbeddingPolicy(kCursorEmbeddingUnavailable);
}

Result<CursorSample> UnavailableCursorSampler::Sample(const CursorMonitorGeometry& /*monitor*/) {
  return Fail(ErrCursorSamplingUnavailable());
}

}  // namespace qv::video
