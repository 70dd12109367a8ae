#include "core/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qv::log {
namespace {

// Collects what the standard logger hands to its output, and puts the
// previous output back when the test ends.
class CapturedOutput {
 public:
  CapturedOutput() {
    previous_ = SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedOutput() { SetOutput(previous_); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Output previous_;
};

TEST(LogTest, StampsEachLineAndEndsItWithOneNewline) {
  CapturedOutput out;
  Print("[BUILD] hello");
  Print("already ended\n");
  Printf("[SWITCH] %s=%q n=%d", "GPU_PIPELINE", "off", 3);

  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, stamp));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  EXPECT_EQ(lines[0].substr(20), "[BUILD] hello\n");
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "[SWITCH] GPU_PIPELINE=\"off\" n=3\n");
}

TEST(LogTest, ConcurrentLinesArriveWhole) {
  CapturedOutput out;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("writer=%d line=%d", t, i);
    });
  }
  writers.clear();  // joins

  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(^.{19} writer=\d line=\d+\n$)");
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}

TEST(LogTest, SetOutputReturnsThePreviousOutput) {
  std::string first;
  std::string second;
  Output original = SetOutput([&](std::string_view l) { first += l; });
  Output mine = SetOutput([&](std::string_view l) { second += l; });
  Print("to second");
  SetOutput(mine);  // restores the first capture
  Print("to first");
  SetOutput(original);
  EXPECT_NE(second.find("to second"), std::string::npos);
  EXPECT_EQ(second.find("to first"), std::string::npos);
  EXPECT_NE(first.find("to first"), std::string::npos);
  EXPECT_EQ(first.find("to second"), std::string::npos);
}

}  // namespace
}  // namespace qv::log
