// The packetize step of the send path on real 1080p H.264 frames: x264
// (through ffmpeg's CLI) encodes a key frame and a delta frame of a test
// pattern at start, with noise so that the sizes are those of busy content
// rather than of a flat pattern x264 squeezes to a few kilobytes. Packets/s is per core (one
// thread). The reference is a plain copy of the same frame in payload-sized chunks, the floor any
// packetizer pays.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
//   ninja -C build-bench bench_rtp && build-bench/bench/bench_rtp
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/rtp_packet.h"
#include "testing/child_process.h"

namespace qv::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kMaxPayload = 1200;

struct Frames {
  Bytes key;
  Bytes delta;
  bool ok = false;
};

// Two access units of 1080p x264 output in Annex B, split at their AUDs.
Frames EncodeFrames() {
  Frames frames;
  auto ffmpeg = qv::test::FindProgram("ffmpeg");
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  if (!ffmpeg || !dir) return frames;
  const auto path = dir->path() / "frames.h264";
  auto r = qv::test::RunArgv({*ffmpeg,      "-hide_banner",
                              "-loglevel",  "error",
                              "-f",         "lavfi",
                              "-i",         "testsrc2=size=1920x1080:rate=30",
                              "-vf",        "noise=alls=12:allf=t+u",
                              "-frames:v",  "2",
                              "-c:v",       "libx264",
                              "-preset",    "veryfast",
                              "-tune",      "zerolatency",
                              "-b:v",       "8M",
                              "-bf",        "0",
                              "-bsf:v",     "h264_metadata=aud=insert",
                              "-f",         "h264",
                              path.string()});
  if (r.status.code != 0) return frames;
  std::ifstream in(path, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto nals = SplitAnnexB(stream);
  if (!nals) return frames;
  std::vector<Bytes> units;
  for (auto nal : *nals) {
    if ((nal[0] & 0x1f) == 9 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  if (units.size() != 2) return frames;
  frames.key = std::move(units[0]);
  frames.delta = std::move(units[1]);
  frames.ok = true;
  return frames;
}

const Frames& TheFrames() {
  static const Frames frames = EncodeFrames();
  return frames;
}

const Bytes* FrameFor(benchmark::State& state, bool key) {
  const Frames& f = TheFrames();
  if (!f.ok) {
    state.SkipWithError("ffmpeg with libx264 is needed to make the frames");
    return nullptr;
  }
  return key ? &f.key : &f.delta;
}

void Report(benchmark::State& state, std::size_t frame_bytes, std::size_t packets) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * packets), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  state.counters["packets/frame"] = static_cast<double>(packets);
}

// Packetize only: payloads as the interceptor chain receives them.
void BM_H264Packetize(benchmark::State& state) {
  const Bytes* frame = FrameFor(state, state.range(0) == 1);
  if (!frame) return;
  H264Packetizer packetizer;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto payloads = packetizer.Packetize(*frame, kMaxPayload);
    packets = payloads->size();
    benchmark::DoNotOptimize(payloads->data());
  }
  Report(state, frame->size(), packets);
}
BENCHMARK(BM_H264Packetize)->Arg(1)->ArgName("key")->Arg(0);

// Packetize, stamp the RTP header with a transport-wide sequence number and
// mid, and serialize each packet into one reused buffer: everything before
// SRTP.
void BM_H264PacketizeToWire(benchmark::State& state) {
  const Bytes* frame = FrameFor(state, state.range(0) == 1);
  if (!frame) return;
  ExtensionMap map;
  (void)map.Register(3, kTransportWideCcUri);
  (void)map.Register(4, kSdesMidUri);
  H264Packetizer packetizer;
  uint16_t sequence = 0;
  uint16_t twcc = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> wire(1500);
  std::size_t packets = 0;
  for (auto _ : state) {
    auto payloads = packetizer.Packetize(*frame, kMaxPayload);
    auto rtp = WrapPayloads(std::move(*payloads), {0x12345678, 102}, timestamp += 3000, sequence);
    for (auto& packet : rtp) {
      (void)SetTransportSequenceNumber(packet.header, map, twcc++);
      (void)SetMid(packet.header, map, "0");
      auto n = SerializeRtp(packet, wire);
      benchmark::DoNotOptimize(*n);
    }
    packets = rtp.size();
  }
  Report(state, frame->size(), packets);
}
BENCHMARK(BM_H264PacketizeToWire)->Arg(1)->ArgName("key")->Arg(0);

// The reference: the frame copied in payload-sized chunks.
void BM_ReferenceChunkCopy(benchmark::State& state) {
  const Bytes* frame = FrameFor(state, state.range(0) == 1);
  if (!frame) return;
  std::size_t packets = 0;
  for (auto _ : state) {
    std::vector<Bytes> chunks;
    for (std::size_t offset = 0; offset < frame->size(); offset += kMaxPayload - 2) {
      const std::size_t n = std::min(kMaxPayload - 2, frame->size() - offset);
      chunks.emplace_back(frame->begin() + offset, frame->begin() + offset + n);
    }
    packets = chunks.size();
    benchmark::DoNotOptimize(chunks.data());
  }
  Report(state, frame->size(), packets);
}
BENCHMARK(BM_ReferenceChunkCopy)->Arg(1)->ArgName("key")->Arg(0);

// The receive side for the same frame (tests and repair paths).
void BM_H264Depacketize(benchmark::State& state) {
  const Bytes* frame = FrameFor(state, state.range(0) == 1);
  if (!frame) return;
  auto payloads = H264Packetizer().Packetize(*frame, kMaxPayload);
  std::vector<std::span<const uint8_t>> views;
  for (const auto& p : *payloads) views.emplace_back(p.data);
  for (auto _ : state) {
    auto back = H264Depacketizer().Depacketize(views);
    benchmark::DoNotOptimize(back->data());
  }
  Report(state, frame->size(), views.size());
}
BENCHMARK(BM_H264Depacketize)->Arg(1)->ArgName("key")->Arg(0);

// Parsing one received packet with two extension elements.
void BM_ParseRtp(benchmark::State& state) {
  RtpPacket packet;
  packet.header.payload_type = 102;
  (void)packet.header.SetExtension(3, std::vector<uint8_t>{1, 2});
  (void)packet.header.SetExtension(4, std::vector<uint8_t>{'0'});
  packet.payload.assign(kMaxPayload, 0x5a);
  const Bytes wire = *SerializeRtp(packet);
  for (auto _ : state) {
    auto view = ParseRtp(wire);
    benchmark::DoNotOptimize(view->payload.data());
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseRtp);

}  // namespace
}  // namespace qv::rtc::rtp
