// Codec negotiation's costs on this machine.
//
// BM_DesktopEncode: CPU per 1080p frame of a desktop with small changes (a
// static screen where one 96 x 32 patch changes per frame, as typing or a
// cursor does) through the compression session, x264 against x265, each with
// its zero-latency settings. The counter "core_pct_at_30fps" is the share of
// one core that 30 frames a second take (process CPU, all of the encoder's
// threads). This is the measurement behind whether the HEVC stand-in is
// offered by default (docs/decisions.md).
//
// Run under two cores:
//   taskset -c 0,1 build/bench/bench_webrtc_codec
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "platform/compression/compression_session.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30;

std::vector<std::uint8_t> Desktop() {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(4) * kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      const bool window = x > 200 && x < 1400 && y > 120 && y < 900;
      p[0] = window ? 0xf0 : static_cast<std::uint8_t>(0x30 + y / 16);
      p[1] = window ? 0xf0 : 0x50;
      p[2] = window ? ((y / 24) % 2 ? 0xe8 : 0xf0) : 0x70;
      p[3] = 0xff;
    }
  }
  return f;
}

// One text-sized patch changes per frame, walking across the window.
void Touch(std::vector<std::uint8_t>& f, std::int64_t n) {
  const int x0 = 220 + static_cast<int>((n * 12) % 1100);
  const int y0 = 140 + static_cast<int>(((n * 12) / 1100 * 32) % 700);
  for (int y = y0; y < y0 + 32; ++y) {
    for (int x = x0; x < x0 + 96; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(((x ^ y) + n) & 0xff);
    }
  }
}

void BM_DesktopEncode(benchmark::State& state) {
  using namespace qv::platform;
  const auto codec = state.range(0) == 264 ? SessionCodec::kH264 : SessionCodec::kHEVC;
  SessionConfig config{codec, kW, kH, 4'000'000, kFps, kProfileKindHigh, 0, 0};
  auto session = CreateCompressionSession(config, qv::RealClock());
  if (!session) {
    state.SkipWithError("session did not open");
    return;
  }
  auto frame = Desktop();
  std::int64_t n = 0;
  for (auto _ : state) {
    Touch(frame, ++n);
    SessionOutput out;
    (*session)->EncodeBGRA(frame, &out);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetLabel(codec == SessionCodec::kH264 ? "x264" : "x265");
}
BENCHMARK(BM_DesktopEncode)
    ->Arg(264)
    ->Arg(265)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

}  // namespace

// ---- From the offer to the answer ---------------------------------------------
//
// BM_OfferToAnswer: Chromium's own offer (H.264) and the same offer with
// only VP8 applied to a real stack peer, then the codec selection with the
// platform's encoders at 1920 x 1080 (x264 prepared and checked, or libvpx),
// the track installed, and the answer created and set. Counters split each
// offer into admission (reading the offer, pairing, capability, recipes,
// the SPS checks and the installation), encoder start (constructor and
// preparation) and answer creation; the goal is under 50 ms for H.264.
// "first_frame_ms", outside the offer's time: the installed encoder's first
// 1080p frame after the answer.
//
// BM_HEVCProbe: the one x265 open at 1080p that the HEVC availability probe
// costs, measured on its own.

#include <fstream>
#include <sstream>

#include "platform/compression/compression_session.h"
#include "rtc/ice/event_loop.h"
#include "rtc/peer/peer_connection.h"
#include "webrtc/codec/answer.h"
#include "webrtc/stack_config.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ChromiumOffer(bool vp8_only) {
  std::ifstream in(QV_CODEC_TESTDATA "/chromium_offer.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string sdp = text.str();
  if (vp8_only) {
    const auto at = sdp.find("m=video ");
    const auto end = sdp.find("\r\n", at);
    const std::string line = sdp.substr(at, end - at);
    // Keep the first three fields and VP8 with its retransmission row.
    std::istringstream f(line);
    std::string m, port, proto;
    f >> m >> port >> proto;
    sdp.replace(at, end - at, m + " " + port + " " + proto + " 96 97");
  }
  return sdp;
}

// Times the preparation of the encoder it wraps.
class TimedPrepare final : public qv::video::Encoder, public qv::video::PreparedH264Encoder {
 public:
  TimedPrepare(std::unique_ptr<qv::video::Encoder> inner, Clock::duration* spent)
      : inner_(std::move(inner)), spent_(spent) {}
  void Close() override { inner_->Close(); }
  qv::Result<qv::video::EncodedFrame> Encode(const qv::video::RGBAImage& f) override {
    return inner_->Encode(f);
  }
  void ForceKeyframe() override { inner_->ForceKeyframe(); }
  std::string GetCodec() const override { return inner_->GetCodec(); }
  std::string GetMimeType() const override { return inner_->GetMimeType(); }
  qv::Result<void> SetBitrate(std::int64_t b) override { return inner_->SetBitrate(b); }
  qv::Result<qv::video::SPSProfileLevel> PrepareH264(const qv::Context& ctx) override {
    const auto t0 = Clock::now();
    auto out = dynamic_cast<qv::video::PreparedH264Encoder&>(*inner_).PrepareH264(ctx);
    *spent_ += Clock::now() - t0;
    return out;
  }

 private:
  std::unique_ptr<qv::video::Encoder> inner_;
  Clock::duration* spent_;
};

void BM_OfferToAnswer(benchmark::State& state) {
  using namespace qv;
  const bool vp8 = state.range(0) == 8;
  const std::string offer = ChromiumOffer(vp8);
  auto loop = rtc::ice::EventLoop::Create();
  if (!loop) {
    state.SkipWithError("no ICE loop");
    return;
  }
  Clock::duration start_time{}, open_time{}, total_select{}, total_answer{}, first_frame{};
  video::RGBAImage frame{1920, 1080, std::vector<std::uint8_t>(std::size_t{4} * 1920 * 1080, 0x40)};
  std::int64_t offers = 0;
  const webrtc::EncoderFactory platform = webrtc::DefaultEncoderFactory();
  for (auto _ : state) {
    state.PauseTiming();
    webrtc::StackOptions so;
    so.loop = *loop;
    auto stack = webrtc::NewRTCStack(std::move(so));
    auto pc = rtc::peer::PeerConnection::Create(stack->config, {});
    if (!pc || !(*pc)->SetRemoteDescription({rtc::jsep::SdpType::kOffer, offer})) {
      state.SkipWithError("the offer was not applied");
      return;
    }
    Clock::duration started{}, opened{};
    webrtc::VideoAnswererConfig cfg;
    cfg.hint_disabled = [] { return true; };
    cfg.factory = [&](std::string_view codec,
                      const video::EncoderConfig& c) -> video::EncoderResult {
      const auto t0 = Clock::now();
      auto made = platform(codec, c);
      opened += Clock::now() - t0;
      started += Clock::now() - t0;
      if (!made || codec != "H264") return made;
      return std::unique_ptr<video::Encoder>(
          std::make_unique<TimedPrepare>(std::move(*made), &started));
    };
    webrtc::VideoAnswerer answerer(std::move(cfg));
    answerer.SetNativeSize(1920, 1080);
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto prepared = answerer.PrepareVideoForAnswer(**pc, offer);
    const auto t1 = Clock::now();
    auto answer = (*pc)->CreateAnswer();
    if (answer) (void)(*pc)->SetLocalDescription(*answer);
    const auto t2 = Clock::now();

    state.PauseTiming();
    if (prepared.error || !answer) {
      state.SkipWithError("no answer");
      return;
    }
    if (auto installed = answerer.Installed()) {
      const auto f0 = Clock::now();
      auto encoded = installed->encoder->Encode(frame);
      first_frame += Clock::now() - f0;
      if (!encoded) {
        state.SkipWithError("the first frame failed");
        return;
      }
    }
    start_time += started;
    open_time += opened;
    total_select += t1 - t0;
    total_answer += t2 - t1;
    ++offers;
    answerer.Close();
    (*pc)->Close();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(offers);
  state.counters["admission_ms"] = Ms(total_select - start_time) / n;
  state.counters["encoder_start_ms"] = Ms(start_time) / n;
  state.counters["of_it_open_ms"] = Ms(open_time) / n;
  state.counters["answer_ms"] = Ms(total_answer) / n;
  state.counters["first_frame_ms"] = Ms(first_frame) / n;
  state.SetLabel(vp8 ? "VP8" : "H264");
}
BENCHMARK(BM_OfferToAnswer)->Arg(264)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HEVCProbe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::platform::HEVCEncoderProbe());
}
BENCHMARK(BM_HEVCProbe)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
