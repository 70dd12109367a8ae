// A GPP1 child for the host's tests. It speaks the protocol with its own
// byte packing (it shares no code with the host), and its behaviour is
// chosen by the argument after "--quorvane-gpu-pipeline-child":
//
//   well             Ready, then a Frame per Next (an Unchanged when asked
//                    to skip unchanged pictures), Stopped on Stop
//   geometry         Ready, then a Geometry 2560x1440 for the first Next,
//                    then as "well"
//   error-start      an Error in place of Ready
//   error-next       Ready, then an Error in place of the first answer
//   report-error     Ready, then an unasked Error, then exits
//   silent           reads everything, never answers, never exits
//   silent-next      Ready, then never answers, never exits
//   exit-early       exits with status 3 before reading anything
//   ready-exit       Ready, then exits
//   garbage          writes bytes that are not GPP1
//   oversized        a header announcing 5000 payload bytes before Ready
//   stale-seq        Ready, then answers Next with the previous number
//   wrong-startup    answers Start with a Frame
//   big-frame N      Ready, then a Frame whose payload is N bytes, then as
//                    "well"
//   stderr-flood     error-output lines (one over-long, then 128 KiB), then
//                    as "well"
//   stuffed          Ready, then four Frames for the first Next
//   ignore-stop      as "well", but Stop and the end of input are ignored
//   stop-wrong-type  as "well", but Stop is answered with an Unchanged
//   no-picture       as "well", but every Next is answered with an Unchanged
//                    that says "no picture yet" (flag bit 0)
//   picture-then-none  a Frame for the first Next, then as "no-picture"
//
// Ready carries the arguments after argv[0] in Props and the environment
// variable GPUPIPE_TEST_MARK (or "test-mft") in MFT, and echoes Start's
// encoder size (640x480 when Start leaves it to the child). Frames carry
// the last SetBitrate value in EncoderUS and the keyframe flag for the
// first frame and after RequestKeyframe. Error-output lines record Stop.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
void Put64(Bytes& b, std::uint64_t v) {
  Put32(b, static_cast<std::uint32_t>(v));
  Put32(b, static_cast<std::uint32_t>(v >> 32));
}
void PutStr(Bytes& b, const std::string& s) {
  Put16(b, static_cast<std::uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
std::uint32_t Get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::_Exit(10);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Send(std::uint16_t type, std::uint32_t seq, const Bytes& payload) {
  Bytes m = {'G', 'P', 'P', '1'};
  Put16(m, type);
  Put16(m, 0);
  Put32(m, seq);
  Put32(m, static_cast<std::uint32_t>(payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  WriteAll(STDOUT_FILENO, m.data(), m.size());
}

bool ReadAll(void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::read(STDIN_FILENO, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Request {
  std::uint16_t type = 0;
  std::uint32_t seq = 0;
  Bytes payload;
};

bool ReadRequest(Request& req) {
  std::uint8_t h[16];
  if (!ReadAll(h, sizeof h)) return false;
  if (std::memcmp(h, "GPP1", 4) != 0) std::_Exit(11);
  req.type = static_cast<std::uint16_t>(h[4] | (h[5] << 8));
  req.seq = Get32(h + 8);
  const std::uint32_t len = Get32(h + 12);
  if (len > 4096) std::_Exit(12);
  req.payload.assign(len, 0);
  return ReadAll(req.payload.data(), len);
}

[[noreturn]] void Hang() {
  for (;;) ::pause();
}

// Reads until the end of input, then hangs: only a kill ends this child.
[[noreturn]] void DrainAndHang() {
  Request req;
  while (ReadRequest(req)) {
  }
  Hang();
}

void Log(const std::string& line) {
  const std::string l = line + "\n";
  WriteAll(STDERR_FILENO, l.data(), l.size());
}

void SendError(std::uint32_t seq, std::uint32_t hr, const std::string& stage,
               const std::string& text) {
  Bytes p;
  Put32(p, hr);
  PutStr(p, stage);
  PutStr(p, text);
  Send(20, seq, p);
}

Bytes FramePayload(std::uint64_t revision, std::uint32_t flags, std::uint32_t wait_ms,
                   std::uint32_t bitrate, std::size_t data_size, std::uint8_t fill) {
  Bytes p;
  Put64(p, revision);
  Put32(p, flags);
  const std::uint32_t timings[8] = {wait_ms, 11, 22, 33, 44, 55, 66, bitrate};
  for (std::uint32_t t : timings) Put32(p, t);
  p.insert(p.end(), data_size, fill);
  return p;
}

struct Child {
  std::string mode;
  std::string props;
  std::uint32_t out_w = 640;
  std::uint32_t out_h = 480;
  std::uint64_t revision = 0;
  std::uint32_t bitrate = 0;
  bool key_pending = true;
  bool geometry_sent = false;

  void SendReady() {
    Bytes p;
    Put32(p, 1920);
    Put32(p, 1080);
    Put32(p, out_w);
    Put32(p, out_h);
    Put32(p, 0x10DE);
    Put32(p, 0x55);
    PutStr(p, "Test Adapter");
    const char* mark = std::getenv("GPUPIPE_TEST_MARK");
    PutStr(p, mark != nullptr ? mark : "test-mft");
    PutStr(p, props.substr(0, 160));
    Send(16, 0, p);
  }

  void AnswerNext(const Request& req) {
    const std::uint32_t wait_ms = Get32(req.payload.data());
    const bool skip = (Get32(req.payload.data() + 4) & 1) != 0;
    if (mode == "geometry" && !geometry_sent) {
      geometry_sent = true;
      Bytes p;
      Put32(p, 2560);
      Put32(p, 1440);
      Send(19, req.seq, p);
      return;
    }
    const bool no_picture = mode == "no-picture" || (mode == "picture-then-none" && revision > 0);
    if (skip || no_picture) {
      Bytes p;
      Put64(p, no_picture ? 0 : revision);
      Put32(p, no_picture ? 1 : 0);
      Put32(p, wait_ms);
      Send(18, req.seq, p);
      return;
    }
    const std::uint32_t flags = key_pending ? 1 : 0;
    key_pending = false;
    ++revision;
    Send(17, req.seq,
         FramePayload(revision, flags, wait_ms, bitrate, 100 + req.seq,
                      static_cast<std::uint8_t>(req.seq)));
  }

  // The request loop of the well-behaved modes.
  int Serve() {
    Request req;
    while (ReadRequest(req)) {
      switch (req.type) {
        case 2:
          AnswerNext(req);
          break;
        case 3:
          bitrate = Get32(req.payload.data());
          break;
        case 4:
          key_pending = true;
          break;
        case 5:
          Log("gpupipe-test-child: stop seq=" + std::to_string(req.seq));
          if (mode == "ignore-stop") break;
          if (mode == "stop-wrong-type") {
            Bytes p;
            Put64(p, revision);
            Put32(p, 0);
            Put32(p, 0);
            Send(18, req.seq, p);
          } else {
            Send(21, req.seq, {});
          }
          return 0;
        default:
          return 13;
      }
    }
    if (mode == "ignore-stop") Hang();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The host must see a dead reader as an error, so this child never dies
  // of SIGPIPE either.
  ::signal(SIGPIPE, SIG_IGN);
  Child c;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) c.props += (i ? " " : "") + args[i];
  c.mode = args.size() >= 2 ? args[1] : "well";

  if (c.mode == "exit-early") return 3;
  if (c.mode == "garbage") {
    const char junk[] = "HELLO, THIS IS NOT A GPP1 FRAME AT ALL";
    WriteAll(STDOUT_FILENO, junk, sizeof junk);
    DrainAndHang();
  }
  if (c.mode == "oversized") {
    Bytes p(5000, 0);
    Send(16, 0, p);
    DrainAndHang();
  }

  Request start;
  if (!ReadRequest(start) || start.type != 1 || start.payload.size() < 26) return 14;
  if (Get32(start.payload.data()) != 2) return 15;
  if (Get32(start.payload.data() + 4) != 0) {
    c.out_w = Get32(start.payload.data() + 4);
    c.out_h = Get32(start.payload.data() + 8);
  }

  if (c.mode == "silent") DrainAndHang();
  if (c.mode == "error-start") {
    SendError(0, 0x887A0004, "duplicate output", "adapter lost");
    DrainAndHang();
  }
  if (c.mode == "wrong-startup") {
    Send(17, 0, FramePayload(1, 1, 0, 0, 10, 0));
    DrainAndHang();
  }
  if (c.mode == "stderr-flood") {
    Log("line one");
    Log("line two");
    Log(std::string(4096, 'x'));
    Log(std::string(5000, 'y'));
    Log("after the long line");
    const std::string filler(1023, 'z');
    for (int i = 0; i < 128; ++i) Log(filler);
  }

  c.SendReady();
  if (c.mode == "ready-exit") return 0;
  if (c.mode == "report-error") {
    SendError(0, 0x80070005, "capture", "access denied");
    return 0;
  }
  if (c.mode == "silent-next") DrainAndHang();
  if (c.mode == "error-next" || c.mode == "stale-seq" || c.mode == "big-frame" ||
      c.mode == "stuffed") {
    Request req;
    if (!ReadRequest(req) || req.type != 2) return 16;
    if (c.mode == "error-next") {
      SendError(req.seq, 0x80004005, "encode", "encoder failed");
    } else if (c.mode == "stale-seq") {
      Send(17, req.seq - 1, FramePayload(1, 1, 0, 0, 10, 0));
    } else if (c.mode == "big-frame") {
      const std::size_t total = args.size() >= 3 ? std::strtoul(args[2].c_str(), nullptr, 10) : 45;
      Send(17, req.seq, FramePayload(1, 1, 0, 0, total - 44, 0xAB));
      return c.Serve();
    } else {
      for (int i = 0; i < 4; ++i) Send(17, req.seq, FramePayload(i + 1, 1, 0, 0, 10, 0));
    }
    DrainAndHang();
  }
  return c.Serve();
}
