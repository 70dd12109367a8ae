#include "services/audioworker/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/files.h"

namespace qv::audioworker {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
    // Large enough for the biggest message without a reader.
    ::fcntl(w.get(), F_SETPIPE_SZ, 1 << 20);
  }
  UniqueFd r, w;
};

TEST(ProtocolTest, AudioIsNotSupportedHere) {
  auto s = Supported();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "audio: not supported on this computer");
  EXPECT_EQ(HandleArgs(3, 4),
            (std::vector<std::string>{"--quorvane-audio-worker", "--in=3", "--out=4"}));
}

TEST(ProtocolTest, MessagesRoundTripUpToTheLimit) {
  Pipe p;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxPayload}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'x');
    ASSERT_TRUE(WriteMsg(p.w.get(), kLog, payload).has_value());
    auto m = ReadMsg(p.r.get());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, kLog);
    EXPECT_EQ(m->payload, payload);
  }
  // One byte over: refused before anything is written.
  auto big = WriteMsg(p.w.get(), kLog, std::string(kMaxPayload + 1, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "audioworker: protocol error: payload 16385");
  int pending = -1;
  ASSERT_EQ(::ioctl(p.r.get(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  // An announced length over the limit is refused before the payload is read.
  const char header[5] = {kLog, 0x01, 0x40, 0, 0};  // 16385
  ASSERT_EQ(::write(p.w.get(), header, 5), 5);
  ASSERT_EQ(::write(p.w.get(), "abc", 3), 3);
  auto refused = ReadMsg(p.r.get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrProtocol()));
  char rest[3];
  EXPECT_EQ(::read(p.r.get(), rest, 3), 3);  // the payload is still there
  // A stream that ends inside a message is an error.
  ASSERT_EQ(::write(p.w.get(), header, 3), 3);
  p.w.reset();
  EXPECT_FALSE(ReadMsg(p.r.get()).has_value());
}

TEST(ProtocolTest, WritingToAGoneWorkerFailsWithoutSigpipe) {
  // The test process keeps SIGPIPE's default action: without the guard the
  // write would end it.
  Pipe p;
  p.r.reset();
  auto w = WriteMsg(p.w.get(), kPing, "12345678");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Text().find("Broken pipe"), std::string::npos) << w.error().Text();
}

TEST(ProtocolTest, HelloHasExactly42Bytes) {
  Hello h;
  h.version = 1;
  for (int i = 0; i < 32; ++i) h.nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  h.parent_pid = 0x01020304;
  h.worker_pid = 77;
  const std::string wire = EncodeHello(h);
  ASSERT_EQ(wire.size(), 42u);
  EXPECT_EQ(wire.substr(0, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(wire.substr(34, 4), std::string("\x04\x03\x02\x01", 4));
  auto back = ParseHello(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->nonce, h.nonce);
  EXPECT_EQ(back->worker_pid, 77u);
  for (std::size_t size : {41u, 43u}) {
    auto bad = ParseHello(std::string(size, '\0'));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(),
              "audioworker: protocol error: hello size " + std::to_string(size));
  }
}

TEST(ProtocolTest, FramesOf29To1304Bytes) {
  Frame f;
  f.seq = 9;
  f.sample_index = 48000;
  f.samples = 960;
  f.captured_unix_nano = -5;
  f.dtx = true;
  f.data = std::string(1275, '\xAB');
  const std::string wire = EncodeFrame(f);
  ASSERT_EQ(wire.size(), 1304u);
  auto back = ParseFrame(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_index, 48000u);
  EXPECT_EQ(back->samples, 960u);
  EXPECT_EQ(back->captured_unix_nano, -5);
  EXPECT_FALSE(back->silent);
  EXPECT_TRUE(back->dtx);
  EXPECT_EQ(back->data, f.data);
  auto empty = ParseFrame(std::string(29, '\xFE'));  // other flag bits ignored
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty());
  EXPECT_FALSE(empty->silent);
  EXPECT_TRUE(empty->dtx);
  for (std::size_t size : {28u, 1305u}) {
    auto bad = ParseFrame(std::string(size, '\0'));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(),
              "audioworker: protocol error: frame size " + std::to_string(size));
  }
}

}  // namespace
}  // namespace qv::audioworker
