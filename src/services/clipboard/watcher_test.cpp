#include "services/clipboard/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/fake_clock.h"
#include "core/log.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "services/clipboard/concealed.h"
#include "services/clipboard/errors.h"
#include "testing/wait_until.h"

namespace qv::clipboard {
namespace {

using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (w_) w_->Close();
    w_.reset();
    log::SetOutput(previous_);
  }

  // A started watcher whose desktop is admitted, with its first poll done.
  void StartWatcher(WatcherOptions options = {}) {
    options.session_id = "s1";
    w_ = Watcher::New(clock_, std::move(options),
                      {.pasteboard = &board_, .lock_source = &lock_, .poll_period = kPollPeriod});
    cancel_ = w_->Subscribe([this](const Entry& e) {
      std::lock_guard lock(mu_);
      heard_.push_back(e);
    });
    lock_cancel_ = w_->SubscribeLocked([this](bool locked) {
      std::lock_guard lock(mu_);
      lock_heard_.push_back(locked);
    });
    ASSERT_TRUE(w_->Start());
    w_->SetDesktopAllowed(true);
    ASSERT_TRUE(test::WaitUntil([&] { return Has("[CLIPBOARD] listener_started"); }));
    ASSERT_TRUE(test::WaitUntil([&] { return w_->Allowed(); }));
    // The backend's start shuts the gate until its first reading; what the
    // tests listen for comes after.
    std::lock_guard lock(mu_);
    lock_heard_.clear();
  }

  // Moves time a poll period at a time until `cond` holds.
  bool PollUntil(const std::function<bool()>& cond) {
    return test::WaitUntil([&] {
      clock_.Advance(kPollPeriod);
      return cond();
    });
  }

  std::vector<Entry> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::vector<bool> LockHeard() {
    std::lock_guard lock(mu_);
    return lock_heard_;
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLogs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : logs_) all += l;
    return all;
  }

  FakeClock clock_;
  platform::FakePasteboard board_;
  platform::FakeLockSource lock_;
  std::shared_ptr<Watcher> w_;
  std::function<void()> cancel_, lock_cancel_;
  std::mutex mu_;
  std::vector<Entry> heard_;
  std::vector<bool> lock_heard_;
  std::vector<std::string> logs_;
  log::Output previous_;
};

TEST_F(WatcherTest, CopiesBecomeEntriesOncePerChange) {
  StartWatcher();
  board_.Copy("alpha");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  board_.Copy("alpha");  // the same text again: no new entry
  board_.Copy("beta");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 2; }));
  board_.Copy("alpha");  // after different content: a new entry
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 3; }));
  const auto heard = Heard();
  EXPECT_EQ(heard[0].seq, 1u);
  EXPECT_EQ(heard[0].origin, "host");
  EXPECT_EQ(heard[0].kind, "text");
  EXPECT_EQ(heard[0].text, "alpha");
  EXPECT_EQ(heard[0].text_len, 5);
  EXPECT_EQ(heard[0].sha256, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
  EXPECT_EQ(heard[1].text, "beta");
  EXPECT_EQ(heard[2].seq, 3u);
  EXPECT_EQ(w_->Current()->text, "alpha");
  EXPECT_EQ(w_->Len(), 3u);
  // No entry text ever reaches the log.
  EXPECT_EQ(AllLogs().find("alpha"), std::string::npos);
}

TEST_F(WatcherTest, KindsAndTruncation) {
  StartWatcher();
  board_.CopyOther("image/png");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  board_.Clear();
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 2; }));
  // 2 MiB - 1 bytes of letters, then a 3-byte character across the limit.
  std::string big(kMaxText - 1, 'x');
  big += "\xE2\x82\xAC";
  board_.Copy(big);
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 3; }));
  const auto heard = Heard();
  EXPECT_EQ(heard[0].kind, "other");
  EXPECT_TRUE(heard[0].text.empty());
  EXPECT_EQ(heard[1].kind, "unavailable");
  EXPECT_EQ(heard[2].kind, "text");
  EXPECT_EQ(heard[2].text.size(), kMaxText - 1);  // cut before the split character
  EXPECT_TRUE(heard[2].truncated);
  EXPECT_EQ(heard[2].text_len, static_cast<std::int64_t>(kMaxText - 1));
  EXPECT_EQ(RuneCount("a\xC3\xA9\xFF"), 3);  // an invalid byte counts one
}

TEST_F(WatcherTest, SetWritesRecordsAdminAndIsNotReadBack) {
  StartWatcher();
  auto count = w_->Set("from the operator");
  ASSERT_TRUE(count);
  EXPECT_EQ(static_cast<std::int64_t>(*count), board_.ChangeCount());
  EXPECT_EQ(board_.text(), "from the operator");
  EXPECT_TRUE(board_.types().contains(std::string(platform::kTransientType)));
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  const int reads = board_.reads();
  clock_.Advance(kPollPeriod * 4);
  EXPECT_EQ(Heard().size(), 1u);
  EXPECT_EQ(Heard()[0].origin, "admin");
  EXPECT_EQ(board_.reads(), reads);  // never read back

  // Empty text: written, but no entry. Too large: nothing written.
  ASSERT_TRUE(w_->Set(""));
  EXPECT_EQ(board_.text(), "");
  const int writes = board_.writes();
  auto too_large = w_->Set(std::string(kMaxText + 1, 'a'));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(Is(too_large.error(), ErrTooLarge()));
  EXPECT_EQ(board_.writes(), writes);
  board_.FailWrites(platform::kWriteRefused);
  auto failed = w_->Set("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "clipboard: pasteboard write failed");
  EXPECT_EQ(Heard().size(), 1u);
}

TEST_F(WatcherTest, ConcealedTextNeverBecomesAnEntry) {
  StartWatcher();
  auto count = SetConcealedText(board_, "https://example.test/link");
  ASSERT_TRUE(count);
  clock_.Advance(kPollPeriod * 3);
  board_.Copy("after");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  EXPECT_EQ(Heard()[0].text, "after");
  EXPECT_FALSE(ClearIfUnchanged(board_, *count));  // someone copied since
  EXPECT_EQ(board_.text(), "after");
  auto again = SetConcealedText(board_, "link");
  ASSERT_TRUE(again);
  EXPECT_TRUE(ClearIfUnchanged(board_, *again));
  EXPECT_FALSE(board_.text().has_value());
  // Text another application marked concealed is an ordinary entry.
  board_.Copy("marked", {std::string(platform::kConcealedType)});
  ASSERT_TRUE(test::WaitUntil([&] { return !Heard().empty() && Heard().back().text == "marked"; }));
}

TEST_F(WatcherTest, LockShutsTheGateAndUnlockRefreshes) {
  StartWatcher();
  lock_.Set(true);
  ASSERT_TRUE(PollUntil([&] { return w_->Locked(); }));
  EXPECT_EQ(LockHeard(), std::vector<bool>{true});
  auto set = w_->Set("x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(Is(set.error(), ErrLocked()));
  board_.Copy("while locked");
  clock_.Advance(kPollPeriod);
  EXPECT_TRUE(Heard().empty());
  lock_.Set(std::nullopt);  // unreadable counts as locked
  clock_.Advance(kPollPeriod * 2);
  EXPECT_TRUE(w_->Locked());
  lock_.Set(false);
  ASSERT_TRUE(PollUntil([&] { return Heard().size() == 1; }));
  EXPECT_EQ(Heard()[0].text, "while locked");
  EXPECT_EQ(LockHeard(), (std::vector<bool>{true, false}));
}

TEST_F(WatcherTest, DesktopGateAndReopeningRefresh) {
  StartWatcher();
  w_->SetDesktopAllowed(false);
  EXPECT_EQ(LockHeard(), std::vector<bool>{true});
  board_.Copy("copied meanwhile");
  clock_.Advance(kPollPeriod * 2);
  EXPECT_TRUE(Heard().empty());
  w_->SetDesktopAllowed(true);  // one refresh at the opening
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  clock_.Advance(kPollPeriod * 2);
  EXPECT_EQ(Heard().size(), 1u);
}

TEST_F(WatcherTest, FailedReadIsRetriedAtTheNextTick) {
  StartWatcher();
  board_.FailReads(true);
  board_.Copy("later");
  ASSERT_TRUE(test::WaitUntil([&] { return Has("[CLIPBOARD] read_skipped reason=unavailable"); }));
  board_.FailReads(false);
  ASSERT_TRUE(PollUntil([&] { return Heard().size() == 1; }));
  board_.FailChangeCount(true);
  ASSERT_TRUE(
      PollUntil([&] { return Has("[CLIPBOARD] read_skipped reason=change_count_unavailable"); }));
}

// A listener on the poll thread may drop the last reference (a peer's
// channel that just went): the watcher still ends whole, its poll loop
// included.
TEST_F(WatcherTest, LastReferenceDroppedOnThePollThread) {
  WatcherOptions options;
  options.session_id = "s1";
  auto w = Watcher::New(clock_, std::move(options), {.pasteboard = &board_, .lock_source = &lock_});
  std::weak_ptr<Watcher> weak = w;
  auto keep = std::make_shared<std::shared_ptr<Watcher>>(w);
  std::atomic<bool> dropped{false};
  auto cancel = w->Subscribe([keep, &dropped](const Entry&) {
    keep->reset();
    dropped = true;
  });
  ASSERT_TRUE(w->Start());
  w->SetDesktopAllowed(true);
  ASSERT_TRUE(test::WaitUntil([&] { return Has("[CLIPBOARD] listener_started"); }));
  w.reset();
  board_.Copy("the last one");
  ASSERT_TRUE(test::WaitUntil([&] { return dropped.load(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return Has("[CLIPBOARD] watch_loop_exit reason=stop"); }));
}

TEST_F(WatcherTest, HistoryIsBoundedAndForgettable) {
  WatcherOptions options;
  options.session_id = "s1";
  auto w = Watcher::New(clock_, std::move(options), {});
  for (int i = 0; i < 21; ++i) {
    Entry e;
    e.origin = "host";
    e.kind = "text";
    e.text = "t" + std::to_string(i);
    w->Record(e);
  }
  EXPECT_EQ(w->Len(), kHistoryEntries);
  EXPECT_FALSE(w->Get(1));
  ASSERT_TRUE(w->Get(2));
  w->Forget(2);
  EXPECT_FALSE(w->Get(2));
  EXPECT_EQ(w->Current()->seq, 21u);
  w->ForgetAll();
  EXPECT_EQ(w->Len(), 0u);
  EXPECT_FALSE(w->Current());
}

TEST_F(WatcherTest, StartAndCloseRules) {
  WatcherOptions options;
  options.session_id = "s1";
  auto no_backend = Watcher::New(clock_, options, {});
  auto start = no_backend->Start();
  ASSERT_FALSE(start);
  EXPECT_TRUE(Is(start.error(), ErrUnsupported()));
  EXPECT_EQ(Reason(start.error()), "unsupported");

  auto w = Watcher::New(clock_, options, {.pasteboard = &board_, .lock_source = &lock_});
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());
  auto after = w->Start();
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed()));
  bool called = false;
  auto cancel = w->Subscribe([&](const Entry&) { called = true; });
  cancel();
  Entry e;
  e.kind = "text";
  e.text = "x";
  w->Record(e);
  EXPECT_FALSE(called);
  EXPECT_EQ(w->Len(), 0u);
}

TEST(WatcherGateTest, GateRules) {
  FakeClock clock;
  const struct {
    const char* name;
    std::function<void(Watcher&)> steps;
    bool allowed;
  } kCases[] = {
      {"shut at creation", [](Watcher&) {}, false},
      {"desktop admitted", [](Watcher& w) { w.SetDesktopAllowed(true); }, true},
      {"locked reading",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.SetSessionLocked(true);
       },
       false},
      {"unlocked again",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.SetSessionLocked(true);
         w.NoteUnlocked();
       },
       true},
      {"no witness registered and no broker",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.RecordLockWitnessRegistration(false);
       },
       false},
      {"no witness registered, a broker witnesses",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.RecordLockWitnessRegistration(false);
         w.SetBrokerLockWitness(true);
       },
       true},
      {"witness registered, no reading yet",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.RecordLockWitnessRegistration(true);
       },
       false},
      {"witness registered and a reading",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.RecordLockWitnessRegistration(true);
         w.NoteUnlocked();
       },
       true},
      {"closed",
       [](Watcher& w) {
         w.SetDesktopAllowed(true);
         w.Close();
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WatcherOptions options;
    options.session_id = "g";
    auto w = Watcher::New(clock, std::move(options), {});
    std::vector<bool> heard;
    auto cancel = w->SubscribeLocked([&](bool locked) { heard.push_back(locked); });
    c.steps(*w);
    EXPECT_EQ(w->Allowed(), c.allowed);
    EXPECT_EQ(w->Locked(), !c.allowed);
    // Lock listeners heard every change, and the last one is the state.
    if (!heard.empty() && c.name != std::string("closed")) {
      EXPECT_EQ(heard.back(), !c.allowed);
    }
  }
}

TEST(WatcherGateTest, UnlockRequirementAndProbeRepoll) {
  FakeClock clock;
  std::atomic<bool> locked{true};
  std::atomic<int> probes{0};
  WatcherOptions options;
  options.session_id = "p";
  options.require_unlock = true;
  options.start = [] { return Result<void>(); };
  options.lock_probe = [&] {
    ++probes;
    return std::pair<bool, bool>{locked.load(), true};
  };
  auto w = Watcher::New(clock, std::move(options), {});
  w->SetDesktopAllowed(true);
  EXPECT_FALSE(w->Allowed());  // no unlocked reading yet
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(test::WaitUntil([&] { return probes.load() == 1; }));
  // The probe said locked: it is asked again every 2 s until it says
  // unlocked; a locked answer changes nothing.
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(kLockRepollPeriod);
  ASSERT_TRUE(test::WaitUntil([&] { return probes.load() == 2; }));
  EXPECT_FALSE(w->Allowed());
  locked = false;
  ASSERT_TRUE(clock.AwaitPendingTimers(1));
  clock.Advance(kLockRepollPeriod);
  ASSERT_TRUE(test::WaitUntil([&] { return w->Allowed(); }));
  w->Close();
}

}  // namespace
}  // namespace qv::clipboard
