// A job's output read by read: each piece the process writes is taken by
// the console as one read of its own, so a character can be cut at any byte
// and the text must still come out whole, in order, in chunks of at most
// 4096 bytes.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "services/commandexec/console_test_util.h"
#include "services/commandexec/host.h"
#include "services/commandexec/utf8.h"

namespace qv::commandexec {
namespace {

using namespace std::chrono_literals;
using testing::Final;
using testing::LiveOutput;
using testing::Recorder;
using testing::SubmitText;

// What the test holds of the one process the runner starts: the write end
// of its stdout, a second read end to see when the console has taken a
// piece, and the latch that lets the process "exit".
struct PipeEnds {
  UniqueFd write;
  UniqueFd peek;
  std::latch exited{1};
};

class PipedProcess final : public Process {
 public:
  PipedProcess(UniqueFd out, std::shared_ptr<PipeEnds> ends)
      : out_(std::move(out)), ends_(std::move(ends)) {}
  Result<void> Activate() override { return {}; }
  Result<void> Kill() override { return {}; }
  UniqueFd TakeStdout() override { return std::move(out_); }
  UniqueFd TakeStderr() override { return UniqueFd(); }
  void AwaitExit() override { ends_->exited.wait(); }
  Result<int> Wait() override { return 0; }

 private:
  UniqueFd out_;
  std::shared_ptr<PipeEnds> ends_;
};

class PipedRunner final : public Runner {
 public:
  explicit PipedRunner(std::promise<std::shared_ptr<PipeEnds>>* started) : started_(started) {}
  Result<std::unique_ptr<Process>> Start(const std::string&) override {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::New("test: pipe"));
    auto ends = std::make_shared<PipeEnds>();
    ends->write = UniqueFd(p[1]);
    ends->peek = UniqueFd(::dup(p[0]));
    started_->set_value(ends);
    return std::unique_ptr<Process>(std::make_unique<PipedProcess>(UniqueFd(p[0]), ends));
  }

 private:
  std::promise<std::shared_ptr<PipeEnds>>* started_;
};

// Writes each piece and waits until the console has read it, so every piece
// is one read.
bool WritePiecesAsReads(PipeEnds& ends, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece.size() > 4096) return false;  // larger writes may be read in parts
    if (::write(ends.write.get(), piece.data(), piece.size()) !=
        static_cast<ssize_t>(piece.size())) {
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      int waiting = 0;
      if (::ioctl(ends.peek.get(), FIONREAD, &waiting) != 0) return false;
      if (waiting == 0) break;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

std::vector<std::string> EveryByte(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(ConsoleOutputTest, ReadsCutAnywhereComeOutAsWholeCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  const std::string mixed = "a\xC3\xA9" + euro + smile + "z\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string want;
  };
  std::vector<Case> cases = {
      {"every byte its own read", EveryByte(mixed + mixed), mixed + mixed},
      {"invalid bytes after a held-back beginning",
       {"a\xE2\x82", "\xFFz"},
       "a" + fffd + fffd + fffd + "z"},
      {"held back, replaced, held back again",
       {"\xE2", "\x82\xAC\xC3", "(\xC3", "\xA9"},
       euro + fffd + "(\xC3\xA9"},
      {"a beginning still held at the end", {"ok\xF0\x9F"}, "ok" + fffd},
  };
  // Full reads that end inside a character at each of its bytes, the next
  // read starting with the rest: the joined text is longer than one chunk.
  for (const std::string& ch : {euro, smile}) {
    for (std::size_t k = 1; k < ch.size(); ++k) {
      const std::string first = std::string(4096 - k, 'x') + ch.substr(0, k);
      const std::string second = ch.substr(k) + std::string(4096 - (ch.size() - k), 'y');
      cases.push_back(
          {"full reads cut after byte " + std::to_string(k) + " of " + std::to_string(ch.size()),
           {first, second, ch},
           first + second + ch});
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::shared_ptr<PipeEnds>> started;
    Config cfg;
    cfg.session_id = "sess-1";
    cfg.new_runner = [&started] { return std::make_unique<PipedRunner>(&started); };
    auto host = Host::New(std::move(cfg)).value();
    host->SetGeneration(1);
    Recorder rec;
    ASSERT_TRUE(host->SetSenderForGeneration("s", 1, rec.Sender()));
    host->HandleMessageFor("s", 1, SubmitText("job-pieces", "pieces"));
    auto fut = started.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    std::shared_ptr<PipeEnds> ends = fut.get();
    EXPECT_TRUE(WritePiecesAsReads(*ends, c.pieces));
    ends->write.reset();
    ends->exited.count_down();

    const auto events = rec.WaitEnd("job-pieces");
    EXPECT_EQ(Final(events).value("state", ""), "completed");
    EXPECT_EQ(LiveOutput(events, "stdout"), c.want);
    std::uint64_t seq = 0;
    for (const auto& e : events) {
      if (!e.contains("seq")) continue;
      EXPECT_EQ(e.value("seq", 0u), ++seq);
      const std::string data = e.value("data", "");
      EXPECT_LE(data.size(), 4096u);
      // Every chunk is whole characters on its own.
      const Utf8Split again = SplitUtf8(data);
      EXPECT_EQ(again.text, data);
      EXPECT_TRUE(again.carry.empty());
    }
  }
}

}  // namespace
}  // namespace qv::commandexec
