// Test fakes for quality control: an encoder that records its rate, the
// primary media (encoders installed by epoch, a factory a test can hold on a
// latch), the monitor streams, and a rig that puts a controller, its adapter
// and its arbiter in front of them on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fake_clock.h"
#include "webrtc/quality/quality_controller.h"

namespace qv::webrtc::quality_test {

class FakeEncoder : public video::Encoder {
 public:
  explicit FakeEncoder(std::int64_t bps = 0) : bitrate(bps) {}
  void Close() override { closed = true; }
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override {
    return video::EncodedFrame{};
  }
  void ForceKeyframe() override {}
  std::string GetCodec() const override { return "H264"; }
  std::string GetMimeType() const override { return "video/H264"; }
  Result<void> SetBitrate(std::int64_t bps) override {
    bitrate = bps;
    ++sets;
    return {};
  }
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> bitrate{0};
  std::atomic<int> sets{0};
};

// The primary media: encoders installed by epoch; CreateEncoder can be held
// on a gate so a test interleaves a recreation with other events.
class FakeMedia final : public PrimaryMedia {
 public:
  FakeMedia() { encoder = std::make_shared<FakeEncoder>(); }

  State Current() override {
    std::lock_guard lock(mu);
    State s;
    s.closed = closed;
    s.encoder = encoder;
    s.encoder_epoch = epoch;
    s.track = track;
    s.source = &source_id;
    return s;
  }
  video::FrameSize EncodeSize(double scale) override {
    return {static_cast<int>(native.width * scale) & ~1,
            static_cast<int>(native.height * scale) & ~1};
  }
  std::int64_t PathCeiling() override { return ceiling_source ? ceiling_source() : ceiling; }
  Result<std::shared_ptr<video::Encoder>> CreateEncoder(video::FrameSize size, int fps,
                                                        std::int64_t bps) override {
    ++creates;
    if (hold_create) {
      entered.count_down();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    if (create_error) return std::unexpected(*create_error);
    auto e = std::make_shared<FakeEncoder>(bps);
    last_created = e;
    created_size = size;
    created_fps = fps;
    return e;
  }
  bool Install(std::shared_ptr<video::Encoder> e, std::uint64_t at,
               const QualitySettings& q) override {
    std::lock_guard lock(mu);
    if (closed || at != epoch) return false;
    encoder = std::move(e);
    ++epoch;
    installed = q;
    ++generations;
    return true;
  }
  Result<void> SetBitrate(const std::shared_ptr<video::Encoder>& e, std::int64_t bps) override {
    ++live_sets;
    if (hold_set) {
      set_entered.count_down();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    const std::int64_t c = PathCeiling();
    return e->SetBitrate(c > 0 && c < bps ? c : bps);
  }
  void UpdatePacerTarget(std::int64_t bps) override { pacer_target = bps; }
  void LiveApplied(const QualitySettings& q) override {
    std::lock_guard lock(mu);
    live = q;
  }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // A codec change or monitor promotion replaced the encoder.
  void ReplaceEncoder() {
    std::lock_guard lock(mu);
    encoder = std::make_shared<FakeEncoder>();
    ++epoch;
  }
  // The running encoder's rate.
  std::int64_t EncoderBps() {
    std::lock_guard lock(mu);
    return dynamic_cast<FakeEncoder&>(*encoder).bitrate.load();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool hold_create = false;
  std::latch entered{1};
  // Live rate changes held the same way.
  bool hold_set = false;
  std::latch set_entered{1};
  bool closed = false;
  std::shared_ptr<video::Encoder> encoder;
  std::uint64_t epoch = 1;
  int track_id = 7, source_id = 9;
  const void* track = &track_id;
  video::FrameSize native{1920, 1080};
  std::int64_t ceiling = 0;
  // When set, the ceiling is read from here instead.
  std::function<std::int64_t()> ceiling_source;
  std::optional<Error> create_error;
  std::atomic<int> creates{0}, live_sets{0}, generations{0};
  std::shared_ptr<FakeEncoder> last_created;
  video::FrameSize created_size;
  int created_fps = 0;
  QualitySettings installed;
  std::optional<QualitySettings> live;  // guarded by mu: the last live change committed
  std::atomic<std::int64_t> pacer_target{0};
};

class FakeMonitors final : public MonitorStreams {
 public:
  std::vector<int> Ids() override { return ids; }
  QualitySettings Quality(int id) override { return quality[id]; }
  Result<void> Apply(int id, const QualitySettings& q) override {
    applied.push_back({id, q});
    if (fail.contains(id)) return std::unexpected(Error::New("stream inactive"));
    quality[id] = q;
    return {};
  }
  void ConfirmApplied(const std::string& request_id, const std::string& connection_epoch,
                      std::uint64_t revision) override {
    confirmed.push_back({request_id, connection_epoch, revision});
  }
  struct Confirmation {
    std::string request_id, connection_epoch;
    std::uint64_t revision = 0;
    bool operator==(const Confirmation&) const = default;
  };
  std::vector<int> ids;
  std::map<int, QualitySettings> quality;
  std::set<int> fail;
  std::vector<std::pair<int, QualitySettings>> applied;
  std::vector<Confirmation> confirmed;
};

// A controller in front of the fakes, with the answers and "quality_error"
// reports it sent.
class QualityRig {
 public:
  struct Options {
    // The primary's quality when the peer starts (also the adapter's).
    QualitySettings initial = {};
    // Automatic targets apply on the deciding thread, so a step's effect is
    // seen when it returns; false: the worker's own thread.
    bool inline_worker = true;
    // The fast path's handler; empty: none built in.
    std::function<void(const QualityRequestV2&)> fast = nullptr;
  };
  explicit QualityRig(Options o)
      : adapter_(SessionStartQualityConfig()),
        controller_(
            {&clock_, &media_, &monitors_, &adapter_, &arbiter_,
             [this](const std::string& c, const std::string& d) { errors_.emplace_back(c, d); },
             std::move(o.fast), o.initial,
             o.inline_worker ? AutoQualityWorker::Runner([](std::function<void()> task) {
               task();
               return true;
             })
                             : AutoQualityWorker::Runner(),
             [this] { statuses_.fetch_add(1); }}) {
    adapter_.SetManualQuality(o.initial.bitrate, o.initial.fps, o.initial.scale);
  }
  QualityRig() : QualityRig(Options{}) {}

  // Handles one request with the next request id; returns its answer, or
  // null when none was sent.
  json::Value Request(std::string_view members) {
    return RequestWithId(std::to_string(++id_), members);
  }
  json::Value RequestWithId(std::string_view id, std::string_view members,
                            std::string_view epoch = "E") {
    const std::size_t before = SentCount();
    Handle(id, members, epoch);
    std::lock_guard lock(sent_mu_);
    if (sent_.size() == before) return nullptr;
    EXPECT_EQ(sent_.size(), before + 1);
    return json::Value::parse(sent_.back());
  }
  // Handles one request, whatever it sends.
  void Handle(std::string_view id, std::string_view members, std::string_view epoch = "E") {
    HandleQualityRequest(
        arbiter_, controller_,
        json::Value::parse(std::string(R"({"type":"quality_request",)") +
                           R"("connection_epoch":")" + std::string(epoch) + R"(","request_id":")" +
                           std::string(id) + "\"," + std::string(members) + "}"));
  }
  std::size_t SentCount() {
    std::lock_guard lock(sent_mu_);
    return sent_.size();
  }
  // The answers from the n-th on.
  std::vector<json::Value> SentFrom(std::size_t n) {
    std::lock_guard lock(sent_mu_);
    std::vector<json::Value> out;
    for (std::size_t i = n; i < sent_.size(); ++i) out.push_back(json::Value::parse(sent_[i]));
    return out;
  }

  FakeClock clock_;
  FakeMedia media_;
  FakeMonitors monitors_;
  QualityAdapter adapter_;
  std::mutex sent_mu_;
  std::vector<std::string> sent_;  // guarded by sent_mu_
  std::vector<std::pair<std::string, std::string>> errors_;
  // Called with each answer once it is recorded, on the thread that sent it
  // and with no lock of the rig held: a test acts at the moment an answer
  // goes out.
  std::function<void(const json::Value&)> on_sent;
  QualityArbiter arbiter_{[this](std::string_view b) {
    {
      std::lock_guard lock(sent_mu_);
      sent_.emplace_back(b);
    }
    if (on_sent) on_sent(json::Value::parse(b));
  }};
  // "quality_status" reports the controller asked for.
  std::atomic<int> statuses_{0};
  QualityController controller_;
  int id_ = 0;
};

}  // namespace qv::webrtc::quality_test
