#include "session_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "host_kit.h"
#include "video/policy/terminal_error.h"

namespace qv::e2e {
namespace {

// Fails for good after `after` frames, as a wedged hardware encoder would.
class ScriptedFailure final : public video::BGRAEncoder, public video::DimensionReporter {
 public:
  ScriptedFailure(std::shared_ptr<video::Encoder> inner, int after, video::FrameSize size)
      : inner_(std::move(inner)), after_(after), size_(size) {}
  void Close() override { inner_->Close(); }
  Result<video::EncodedFrame> Encode(const video::RGBAImage& frame) override {
    if (++n_ > after_) return Failure();
    return inner_->Encode(frame);
  }
  Result<video::EncodedFrame> EncodeBGRA(std::span<const std::uint8_t> data, int width,
                                         int height) override {
    if (++n_ > after_) return Failure();
    auto* bgra = dynamic_cast<video::BGRAEncoder*>(inner_.get());
    if (!bgra) return Fail(Error::New("scripted: not a BGRA encoder"));
    return bgra->EncodeBGRA(data, width, height);
  }
  void ForceKeyframe() override { inner_->ForceKeyframe(); }
  std::string GetCodec() const override { return inner_->GetCodec(); }
  std::string GetMimeType() const override { return inner_->GetMimeType(); }
  Result<void> SetBitrate(std::int64_t bps) override { return inner_->SetBitrate(bps); }
  video::FrameSize ConfiguredDimensions() const override { return size_; }

 private:
  Result<video::EncodedFrame> Failure() {
    log::Print("[E2E] scripted terminal encoder failure");
    const Error cause = Error::New("scripted encoder failure");
    return Fail(GetCodec() == "H264" ? video::NewH264TerminalError(cause, 0)
                                     : video::NewH265TerminalError(cause, 0));
  }
  const std::shared_ptr<video::Encoder> inner_;
  const int after_;
  const video::FrameSize size_;
  int n_ = 0;
};

}  // namespace

std::optional<session::ScreenOptions> ScreenOptionsFromArgs(int argc, char** argv) {
  std::optional<session::ScreenOptions> o;
  int fail_after = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--stream") {
      if (!o) o.emplace();
    } else if (a == "--stage-stamps") {
      if (!o) o.emplace();
      o->stage_stamps = true;
    } else if (a == "--fps" || a == "--bitrate" || a == "--fail-encoder-after") {
      if (!o) o.emplace();
      if (a == "--fps") o->fps = std::atoi(next);
      if (a == "--bitrate") o->bitrate = std::atoll(next);
      if (a == "--fail-encoder-after") fail_after = std::atoi(next);
      ++i;
    }
  }
  if (!o && HasFlag(argc, argv, "--codec")) {
    o.emplace();
    o->negotiate_only = video::FrameSize{1280, 720};
  }
  if (o && fail_after > 0) {
    // Only the first encoder fails: its recovery must then stream on.
    auto once = std::make_shared<std::once_flag>();
    o->wrap_encoder = [once, fail_after](std::shared_ptr<video::Encoder> e, video::FrameSize size) {
      std::shared_ptr<video::Encoder> out = e;
      std::call_once(*once, [&] { out = std::make_shared<ScriptedFailure>(e, fail_after, size); });
      return out;
    };
  }
  return o;
}

std::unique_ptr<PacingSampler> PacingSampler::Start(int argc, char** argv,
                                                    const session::Session& s) {
  const int every_ms = std::atoi(ArgValue(argc, argv, "--sample-pacing-ms").c_str());
  if (every_ms <= 0) return nullptr;
  auto sampler = std::make_unique<PacingSampler>();
  sampler->thread_ = std::jthread([&s, every = std::chrono::milliseconds(every_ms)](
                                      std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The pair's round trip reads the peer's statistics: once a second.
    const int rtt_every = std::max(1, static_cast<int>(1000 / every.count()));
    for (int n = 0; !st.stop_requested(); n++) {
      if (cv.wait_for(lock, st, every, [] { return false; }) || st.stop_requested()) break;
      auto* p = s.peer();
      if (!p) continue;
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      log::Printf(
          "[E2E] pacing t_ms=%d estimate_kbps=%d queue_age_ms=%d", now,
          p->pacing().EstimateBps() / 1000,
          std::chrono::duration_cast<std::chrono::milliseconds>(p->pacing().QueueAge()).count());
      if (n % rtt_every == 0) {
        if (const auto rtt = p->SelectedPairRttMs())
          log::Printf("[E2E] rtt t_ms=%d rtt_ms=%.1f", now, *rtt);
      }
    }
  });
  return sampler;
}

PacingSampler::~PacingSampler() = default;

}  // namespace qv::e2e
