#include "hostui/local_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "testing/log_capture.h"

namespace qv::hostui {
namespace {

namespace fs = std::filesystem;

enroll::PendingUnenroll Entry(std::string computer_id, std::string nonce) {
  enroll::PendingUnenroll p;
  p.origin = "svc";
  p.computer_id = std::move(computer_id);
  p.nonce = std::move(nonce);
  return p;
}

class LocalWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    file_ = std::make_shared<enroll::StateFile>(tmp_->path() / "cfg" / "computer.v1.json");
  }
  std::optional<ScopedTempDir> tmp_;
  std::shared_ptr<enroll::StateFile> file_;
};

TEST_F(LocalWriterTest, WaitWithNothingQueuedReturnsAtOnce) {
  LocalWriter writer;
  writer.Wait();
  SUCCEED();
}

TEST_F(LocalWriterTest, ChangesFromManyThreadsAllLandInTheOrderEachQueuedThem) {
  LocalWriter writer;
  constexpr int kThreads = 6, kEach = 12;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          writer.Add(
              file_,
              [t, i](enroll::LocalState& s) {
                // One entry per thread, replaced in place by its next change.
                const std::string id = "t" + std::to_string(t);
                auto it = std::find_if(s.pending.begin(), s.pending.end(),
                                       [&](const auto& p) { return p.computer_id == id; });
                if (it == s.pending.end()) {
                  s.pending.push_back(Entry(id, ""));
                  it = s.pending.end() - 1;
                }
                EXPECT_EQ(it->ts, i);  // never an older change after a newer one
                it->ts = i + 1;
              },
              "[TEST] change");
        }
      });
    }
  }
  writer.Wait();
  const auto state = file_->Load();
  ASSERT_EQ(state.pending.size(), static_cast<std::size_t>(kThreads));
  for (const auto& p : state.pending) EXPECT_EQ(p.ts, kEach);
}

TEST_F(LocalWriterTest, FailuresReachTheWaiterAndTheLogWhenLabelled) {
  test::LogCapture logs;
  LocalWriter writer;
  // A folder where the file should be: every write fails.
  fs::create_directories(file_->path());
  auto failed = writer.Write(file_, [](enroll::LocalState& s) { s.linked_owner_checked = true; });
  EXPECT_FALSE(failed.has_value());
  writer.Add(
      file_, [](enroll::LocalState&) {}, "[ENROLL] local record");
  writer.Add(
      file_, [](enroll::LocalState&) {}, "");
  writer.Wait();
  int logged = 0;
  for (const auto& l : logs.Lines())
    logged += l.find("[ENROLL] local record not saved: ") != std::string::npos;
  EXPECT_EQ(logged, 1);
}

TEST_F(LocalWriterTest, DestructionWritesWhatWasQueued) {
  {
    LocalWriter writer;
    for (int i = 0; i < 5; ++i) {
      writer.Add(
          file_, [](enroll::LocalState& s) { s.pending.push_back(Entry("c", "n")); }, "");
    }
  }
  EXPECT_EQ(file_->Load().pending.size(), 5u);
}

}  // namespace
}  // namespace qv::hostui
