// The whole send path of one 1080p H.264 frame on one core: packetize (real
// x264 key and delta frames, made at start as bench_rtp makes them), wrap in
// RTP with the transport-wide sequence number and mid extensions, serialize,
// SRTP-protect with a real session (fixed keys) and send each datagram on a
// connected UDP socket to 127.0.0.1, where a second socket on its own thread
// drains them. Reports µs per frame and packets per second of the sending
// thread; the goal is 50,000 packets/s per core.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON
//   ninja -C build-bench bench_media && build-bench/bench/bench_media
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "rtc/dtls/srtp.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/rtp_packet.h"
#include "rtc/srtp/session.h"
#include "testing/child_process.h"

namespace qv::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
// The peer's budget: 1200 bytes of RTP before SRTP, 16 reserved for the tag.
constexpr std::size_t kMaxRtpPacket = 1200 - 16;
// 12-byte header plus the one-byte extension block (4) with the transport-wide
// number (3) and a one-character mid (2), padded to 12.
constexpr std::size_t kHeaderBudget = 12 + 4 + 12;
constexpr std::size_t kMaxPayload = kMaxRtpPacket - kHeaderBudget;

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
  auto nals = rtp::SplitAnnexB(stream);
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

dtls::SrtpKeyMaterial Keys(dtls::SrtpProfile profile) {
  const auto* info = dtls::FindSrtpProfile(profile);
  dtls::SrtpKeyMaterial k;
  k.profile = profile;
  k.local_key.assign(info->key_bytes, 0x11);
  k.local_salt.assign(info->salt_bytes, 0x22);
  k.remote_key.assign(info->key_bytes, 0x33);
  k.remote_salt.assign(info->salt_bytes, 0x44);
  return k;
}

// A connected sender socket and a receiver that a thread drains until the
// link is dropped.
class UdpLink {
 public:
  UdpLink() {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx_ < 0 || tx_ < 0) return;
    const int buffer = 8 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    setsockopt(tx_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    socklen_t len = sizeof(addr);
    if (getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    if (connect(tx_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    ok_ = true;
    drainer_ = std::thread([this] {
      uint8_t buf[2048];
      pollfd pfd{rx_, POLLIN, 0};
      while (!stop_.load(std::memory_order_relaxed)) {
        if (poll(&pfd, 1, 50) <= 0) continue;
        while (recv(rx_, buf, sizeof(buf), MSG_DONTWAIT) > 0) received_.fetch_add(1);
      }
    });
  }
  ~UdpLink() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (rx_ >= 0) close(rx_);
    if (tx_ >= 0) close(tx_);
  }
  bool ok() const { return ok_; }
  bool Send(const Bytes& packet) {
    return send(tx_, packet.data(), packet.size(), 0) == static_cast<ssize_t>(packet.size());
  }
  uint64_t received() const { return received_.load(); }

 private:
  int rx_ = -1;
  int tx_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread drainer_;
};

// state.range(0): 1 key frame, 0 delta frame. state.range(1): 1 sends on the
// socket, 0 stops after SRTP (what the socket costs is the difference).
void BM_SendPath(benchmark::State& state) {
  const Frames& frames = TheFrames();
  if (!frames.ok) {
    state.SkipWithError("ffmpeg with libx264 is needed to make the frames");
    return;
  }
  const Bytes& frame = state.range(0) == 1 ? frames.key : frames.delta;
  const bool send = state.range(1) == 1;
  auto session = srtp::Session::Create(Keys(dtls::SrtpProfile::kAeadAes128Gcm));
  if (!session) {
    state.SkipWithError(session.error().Text().c_str());
    return;
  }
  UdpLink link;
  if (!link.ok()) {
    state.SkipWithError("no loopback UDP sockets");
    return;
  }
  rtp::ExtensionMap map;
  (void)map.Register(3, rtp::kTransportWideCcUri);
  (void)map.Register(4, rtp::kSdesMidUri);
  rtp::H264Packetizer packetizer;
  uint16_t sequence = 0;
  uint16_t twcc = 0;
  uint32_t timestamp = 0;
  Bytes wire;
  wire.reserve(1500);
  std::size_t packets = 0;
  uint64_t failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto payloads = packetizer.Packetize(frame, kMaxPayload);
    auto rtp =
        rtp::WrapPayloads(std::move(*payloads), {0x12345678, 102}, timestamp += 3000, sequence);
    for (auto& packet : rtp) {
      (void)rtp::SetTransportSequenceNumber(packet.header, map, twcc++);
      (void)rtp::SetMid(packet.header, map, "0");
      wire.resize(1500);
      auto n = rtp::SerializeRtp(packet, wire);
      if (!n) {
        ++failures;
        continue;
      }
      wire.resize(*n);
      if (!(*session)->ProtectRtp(wire)) {
        ++failures;
        continue;
      }
      if (send && !link.Send(wire)) ++failures;
    }
    packets = rtp.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) state.SkipWithError("a packet failed on the way");
  const double frames_done = static_cast<double>(state.iterations());
  state.counters["us/frame"] = seconds > 0 ? seconds * 1e6 / frames_done : 0;
  state.counters["packets/s"] =
      seconds > 0 ? frames_done * static_cast<double>(packets) / seconds : 0;
  state.counters["packets/frame"] = static_cast<double>(packets);
  if (send) {
    // What the drain saw of it (loopback may drop when the receiver lags).
    uint64_t seen = link.received();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const uint64_t now = link.received();
      if (now == seen) break;
      seen = now;
    }
    const double sent = frames_done * static_cast<double>(packets);
    state.counters["delivered_share"] = sent > 0 ? static_cast<double>(seen) / sent : 0;
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_SendPath)
    ->ArgNames({"key", "send"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseRealTime();

}  // namespace
}  // namespace qv::rtc
