// Quality control of one attempt: the viewer's "quality_request" through
// the arbiter and the controller to the primary stream and the monitor
// streams, the automatic loop and its worker, pushback in the producer, the
// path ceiling's primary target and "quality_status".
//
// Threads: requests arrive on the reliable channel's task; the automatic
// loop and its worker run on threads of the loop's and the controller's
// own; the status goes out from whichever of them asks. No lock of this
// class is held while a message is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "session/peer_link.h"
#include "session/screen.h"
#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/quality/auto_loop.h"
#include "webrtc/quality/pushback.h"
#include "webrtc/quality/quality_adapter.h"
#include "webrtc/quality/quality_arbiter.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc {
class MonitorService;
}

namespace qv::session {

// The monitor service's active streams as quality control sees them; the
// service outlives the result.
std::unique_ptr<webrtc::MonitorStreams> NewMonitorStreams(webrtc::MonitorService& service);

class Quality {
 public:
  // `monitors` may be null (no monitor streams). All outlive this object.
  Quality(const PeerLink& link, Screen& screen, webrtc::MonitorService* monitors,
          webrtc::QualitySettings initial);
  ~Quality();
  Quality(const Quality&) = delete;
  Quality& operator=(const Quality&) = delete;

  // A decoded "quality_request".
  void Handle(const json::Value& msg);
  // The viewer's packet statistics reported this loss (percent).
  void ReportPacketLoss(double percent);
  // How many losses were reported, for the diagnostics.
  std::int64_t packet_loss_reports() const { return packet_loss_reports_.load(); }
  // One "quality_status". The periodic report (`always` false) stands back
  // while the viewer's mode is manual; every other one (the channel opened,
  // a commit or rollback of the worker, a re-applied path ceiling) does not.
  void SendStatus(bool always);
  std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> CeilingTarget();

  void Start();
  void Close();

  webrtc::QualityController& controller() { return *controller_; }

 private:
  class Media;
  webrtc::AutoLoopSources Sources();
  // The peer of the moment; its primary receiver reports feed the floor
  // gate from the first time it is seen.
  webrtc::PeerConnection* Peer();
  void Send(std::string_view bytes);

  const PeerLink& link_;
  Screen& screen_;
  std::unique_ptr<Media> media_;
  std::unique_ptr<webrtc::MonitorStreams> monitors_;  // null: no monitor streams
  webrtc::QualityAdapter adapter_;
  webrtc::QualityArbiter arbiter_;
  std::unique_ptr<webrtc::QualityController> controller_;
  const std::shared_ptr<webrtc::PushbackGate> pushback_;
  std::unique_ptr<webrtc::AutoQualityLoop> loop_;
  std::atomic<std::int64_t> packet_loss_reports_{0};
  std::mutex mu_;
  webrtc::PeerConnection* observed_ = nullptr;  // guarded by mu_
  std::optional<webrtc::AutoDecision> last_;    // guarded by mu_: the loop's last step
};

}  // namespace qv::session
