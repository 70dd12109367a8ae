// A stand-in audio worker for the supervisor's tests: it follows the pipe
// protocol on descriptors 3 and 4 (challenge, hello, welcome, start, then
// 20 ms frames, one pong per ping, exit on stop), or breaks it in the way its
// --mode= asks. Its frames carry a made-up Opus payload.
//
//   qv_audio_test_worker --quorvane-audio-worker --in=3 --out=4 [--mode=<mode>]
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/audioworker/protocol.h"

using namespace qv::audioworker;

namespace {

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int Fd(int argc, char** argv, std::string_view flag, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, flag.size()) == flag) return std::atoi(argv[i] + flag.size());
  }
  return fallback;
}

std::string Mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.substr(0, 7) == "--mode=") return std::string(a.substr(7));
  }
  return "good";
}

}  // namespace

int main(int argc, char** argv) {
  const int in = Fd(argc, argv, "--in=", 3);
  const int out = Fd(argc, argv, "--out=", 4);
  const std::string mode = Mode(argc, argv);
  auto challenge = ReadMsg(in);
  if (!challenge || challenge->type != kChallenge || challenge->payload.size() != 32) return 2;
  if (mode == "first-not-hello") {
    (void)WriteMsg(out, kLog, "hi");
    ::pause();
  }
  Hello h;
  h.version = mode == "version2" ? 2 : 1;
  for (std::size_t i = 0; i < 32; ++i)
    h.nonce[i] = static_cast<std::uint8_t>(challenge->payload[i]);
  if (mode == "wrong-nonce") h.nonce[5] ^= 1;
  h.parent_pid = static_cast<std::uint32_t>(::getppid());
  h.worker_pid = static_cast<std::uint32_t>(::getpid()) + (mode == "wrong-pid" ? 1 : 0);
  std::string hello = EncodeHello(h);
  if (mode == "hello41") hello.pop_back();
  if (mode == "hello43") hello.push_back('x');
  if (mode == "silent") ::pause();
  (void)WriteMsg(out, kHello, hello);
  auto welcome = ReadMsg(in);
  if (!welcome || welcome->type != kWelcome) return 3;
  auto start = ReadMsg(in);
  if (!start || start->type != kStart) return 4;
  (void)WriteMsg(out, kLog, "start " + start->payload);

  if (mode == "exit") return 7;
  if (mode == "garbage") (void)WriteMsg(out, 99, "??");
  if (mode == "oversize") {
    const char header[5] = {kLog, 0x01, 0x40, 0, 0};
    (void)!::write(out, header, sizeof header);
  }
  if (mode == "hung") (void)WriteMsg(out, kState, R"({"state":"capturing","reason":"hung"})");
  if (mode == "unsupported") (void)WriteMsg(out, kState, R"({"state":"unsupported","device":{}})");
  // "opus": as "good", with frames a decoder takes (a stereo 20 ms CELT
  // frame of silence), for receivers that decode.
  const bool opus = mode == "opus";
  if (mode == "good" || mode == "nopong" || opus) {
    (void)WriteMsg(
        out, kState,
        R"({"state":"capturing","device":{"mix_format":"f32","sample_rate":48000,"channels":2}})");
  }
  const bool frames = mode == "good" || mode == "nopong" || opus;
  const bool pongs = mode != "nopong" && mode != "stall";
  std::uint64_t index = 123456;  // the worker's own timeline starts anywhere
  std::uint64_t seq = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    int wait_ms = 20;
    if (frames) {
      if (now >= next) {
        Frame f;
        f.seq = seq++;
        f.sample_index = index;
        f.samples = 960;
        f.captured_unix_nano = NowNs();
        f.data =
            opus ? std::string("\xFC\xFF\xFE", 3) : std::string(40, static_cast<char>(seq & 0xFF));
        if (!WriteMsg(out, kFrame, EncodeFrame(f))) return 5;
        index += 960;
        next += std::chrono::milliseconds(20);
      }
      wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     next - std::chrono::steady_clock::now())
                                     .count());
      if (wait_ms < 0) wait_ms = 0;
    }
    pollfd p = {in, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    auto m = ReadMsg(in);
    if (!m) return 0;  // the host went away
    if (m->type == kStop) return 0;
    if (m->type == kPing && pongs) {
      std::string pong = m->payload;  // 8 bytes the host does not read
      pong += R"({"frames_encoded":)" + std::to_string(seq) + R"(,"reopen_count":0})";
      if (!WriteMsg(out, kPong, pong)) return 6;
    }
  }
}
