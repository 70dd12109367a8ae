#include "webrtc/stream/encoder_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/wait_until.h"
#include "video/contracts/errors.h"

namespace qv::webrtc {
namespace {

class CountingEncoder final : public video::Encoder {
 public:
  void Close() override { closes++; }
  Result<video::EncodedFrame> Encode(const video::RGBAImage&) override {
    return video::EncodedFrame{{1}, false};
  }
  void ForceKeyframe() override {}
  std::string GetCodec() const override { return "VP8"; }
  std::string GetMimeType() const override { return "video/VP8"; }
  Result<void> SetBitrate(std::int64_t) override { return {}; }
  std::atomic<int> closes{0};
};

TEST(EncoderRegistryTest, RetiredEncodersAreRefusedAndClosedOnce) {
  EncoderRegistry reg;
  auto e = std::make_shared<CountingEncoder>();
  int calls = 0;
  EXPECT_TRUE(reg.Use(e.get(), [&] { ++calls; }));
  EXPECT_TRUE(reg.Encode(e.get(), [&] { return e->Encode({}); }).has_value());
  EXPECT_FALSE(reg.MarkRetired(nullptr));
  EXPECT_TRUE(reg.Retire(e));
  EXPECT_FALSE(reg.Retire(e));  // already retired: not closed again
  EXPECT_EQ(e->closes.load(), 1);
  EXPECT_FALSE(reg.Use(e.get(), [&] { ++calls; }));
  auto refused = reg.Encode(e.get(), [&] { return e->Encode({}); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), video::ErrEncoderRetired()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reg.RetiredCount(), 1u);
}

TEST(EncoderRegistryTest, RetiringWaitsForTheCallInProgress) {
  EncoderRegistry reg;
  auto e = std::make_shared<CountingEncoder>();
  std::atomic<bool> inside{false}, release{false}, retired{false};
  std::thread caller([&] {
    reg.Use(e.get(), [&] {
      inside = true;
      while (!release) std::this_thread::yield();
      // Close must not have run while the call is in progress.
      EXPECT_EQ(e->closes.load(), 0);
    });
  });
  ASSERT_TRUE(test::WaitUntil([&] { return inside.load(); }));
  std::thread retirer([&] {
    reg.Retire(e);
    retired = true;
  });
  EXPECT_FALSE(test::WaitUntil([&] { return retired.load(); }, std::chrono::milliseconds(20)));
  release = true;
  caller.join();
  retirer.join();
  EXPECT_EQ(e->closes.load(), 1);
}

}  // namespace
}  // namespace qv::webrtc
