// Handling one "quality_request" of a peer to its answer or to its hand-over:
// decode, drop repeats, pin the epoch, check in order, then take one of the
// request's ways. The ways (manual transaction, explicit automatic change,
// automatic scale change, fast path) belong to the peer's quality
// controller; each answers through the arbiter exactly once.
#pragma once

#include "core/json.h"
#include "webrtc/quality/quality_arbiter.h"
#include "webrtc/quality/quality_request.h"

namespace qv::webrtc {

class QualityRequestWays {
 public:
  virtual ~QualityRequestWays() = default;
  virtual void Manual(const QualityRequestV2& r) = 0;
  virtual void ExplicitAuto(const QualityRequestV2& r) = 0;
  virtual void AutoScale(const QualityRequestV2& r) = 0;
  virtual void Fast(const QualityRequestV2& r) = 0;
  // Another connection epoch asked: the old epoch's automatic work is made
  // stale. Runs before the "superseded" answer is sent; when it returns, no
  // automatic change of the old epoch may still land.
  virtual void EpochChanged() = 0;
};

// Runs under the arbiter's operation lock for the whole request.
void HandleQualityRequest(QualityArbiter& arbiter, QualityRequestWays& ways,
                          const json::Value& msg);

inline QualityAnswerKey AnswerKeyOf(const QualityRequestV2& r) {
  return {r.connection_epoch, r.request_id, r.mode};
}

}  // namespace qv::webrtc
