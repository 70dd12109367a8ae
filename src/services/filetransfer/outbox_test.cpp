// The outbox hands delivered buffers back for the next messages: what each
// message carried must reach the sender intact and in order, whether it was
// written into a fresh buffer or into one a message before it used.
#include "services/filetransfer/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::filetransfer {
namespace {

TEST(OutboxTest, ReusedBuffersDeliverWhatWasWrittenInOrder) {
  std::vector<std::string> got;
  auto sender = std::make_shared<const webrtc::ChannelSender>([&got](std::string_view bytes) {
    got.emplace_back(bytes);
    return true;
  });
  Outbox outbox(nullptr);
  const auto message = [](std::size_t n, char fill) { return std::string(n, fill); };
  std::vector<std::string> want;
  // Rounds of a window's worth of chunk-sized messages, then a short one, each
  // written into whatever buffer the outbox gives back.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 4; ++k) {
      std::string b = outbox.Buffer();
      EXPECT_TRUE(b.empty());
      if (round > 0) {
        EXPECT_GE(b.capacity(), 40000u) << "round " << round << " buffer " << k;
      }
      b = message(40000 + static_cast<std::size_t>(k), static_cast<char>('a' + round * 4 + k));
      want.push_back(b);
      outbox.Send(sender, std::move(b));
    }
    outbox.Drain();
  }
  std::string small = outbox.Buffer();
  small += "tail";
  want.push_back(small);
  outbox.Send(sender, std::move(small));
  outbox.Drain();
  EXPECT_EQ(got, want);
}

TEST(OutboxTest, RefusedAndUnsentMessagesReportTheirResult) {
  const struct {
    const char* name;
    bool have_sender;
    bool accepts;
  } kCases[] = {
      {"taken", true, true},
      {"refused", true, false},
      {"no sender", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sender = c.have_sender ? std::make_shared<const webrtc::ChannelSender>(
                                      [&c](std::string_view) { return c.accepts; })
                                : nullptr;
    Outbox outbox(nullptr);
    int calls = 0;
    bool result = !c.accepts;
    outbox.Send(sender, std::string(100, 'x'), [&](bool ok) {
      ++calls;
      result = ok;
    });
    outbox.Drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, c.accepts);
    EXPECT_TRUE(outbox.Buffer().empty());
  }
}

}  // namespace
}  // namespace qv::filetransfer
