// The pipe protocol between the host and its audio worker: typed,
// length-prefixed messages on two descriptors, the worker's command line, and
// the records the messages carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::audioworker {

enum MsgType : std::uint8_t {
  kChallenge = 1,  // host -> worker: 32 random bytes
  kHello = 2,      // worker -> host: 42 bytes
  kWelcome = 3,    // host -> worker: empty
  kStart = 4,      // host -> worker: the start request JSON
  kPing = 5,       // host -> worker: u64 counter
  kPong = 6,       // worker -> host: 8 bytes, then the Stats JSON
  kFrame = 7,      // worker -> host: 29-byte header and the Opus packet
  kState = 8,      // worker -> host: the StateChange JSON
  kLog = 9,        // worker -> host: one line of text
  kLoss = 10,      // host -> worker: 1 byte, 0 to 100
  kStop = 11,      // host -> worker: empty
};

inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr std::size_t kHelloSize = 42;
inline constexpr std::size_t kFrameHeader = 29;
inline constexpr std::size_t kMaxOpusPacket = 1275;

// "audioworker: protocol error"
const Error& ErrProtocol();
// "audio: not supported on this computer"
const Error& ErrNotSupported();

// Audio capture cannot run on this platform: always ErrNotSupported().
Result<void> Supported();

// The worker's arguments: "--quorvane-audio-worker", "--in=<fd>", "--out=<fd>".
std::vector<std::string> HandleArgs(int in_fd, int out_fd);

struct Message {
  std::uint8_t type = 0;
  std::string payload;
};

// One message with a single write (header and payload), or
// "audioworker: protocol error: payload <n>" before anything is written.
Result<void> WriteMsg(int fd, std::uint8_t type, std::string_view payload);
// Exactly one message; an announced length over kMaxPayload is refused
// before the payload is read. End of stream and short reads are errors.
Result<Message> ReadMsg(int fd);

struct Hello {
  std::uint16_t version = 0;
  std::array<std::uint8_t, 32> nonce{};
  std::uint32_t parent_pid = 0;
  std::uint32_t worker_pid = 0;
};
// Exactly 42 bytes, else "audioworker: protocol error: hello size <n>".
Result<Hello> ParseHello(std::string_view payload);
std::string EncodeHello(const Hello& hello);

struct Frame {
  std::uint64_t seq = 0;
  std::uint64_t sample_index = 0;
  std::uint32_t samples = 0;
  std::int64_t captured_unix_nano = 0;
  bool silent = false;
  bool dtx = false;
  std::uint32_t generation = 0;  // the worker run, set by the supervisor
  std::string data;              // the Opus packet
};
// 29 to 1304 bytes, else "audioworker: protocol error: frame size <n>".
Result<Frame> ParseFrame(std::string_view payload);
std::string EncodeFrame(const Frame& frame);

}  // namespace qv::audioworker
