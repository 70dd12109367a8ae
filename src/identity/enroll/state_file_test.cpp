#include "identity/enroll/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/scoped_temp_dir.h"
#include "identity/enroll/errors.h"
#include "identity/hostkey/statements.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::enroll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "<missing>";
  auto text = ReadAll(fd.get(), 1 << 20);
  return text.value_or("<unreadable>");
}

void Spill(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << p;
  ASSERT_TRUE(WriteAll(fd.get(), bytes).has_value());
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void SetMtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

PendingUnenroll Removal(int i) {
  return PendingUnenroll{.origin = "svc.example",
                         .computer_id = "c" + std::to_string(i),
                         .alg = "Ed25519",
                         .public_key = "AAAA",
                         .ts = 1700000000 + i,
                         .nonce = "n" + std::to_string(i),
                         .signature = "BBBB"};
}

using test::LogCapture;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    dir_ = tmp_->path() / "config" / "Zelmiranth";
    path_ = dir_ / "computer.v1.json";
  }

  std::optional<ScopedTempDir> tmp_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(StateFileTest, LoadOfNothingIsEmptyAndCreatesNothing) {
  StateFile file(path_);
  const LocalState got = file.Load();
  EXPECT_EQ(got, LocalState{});
  EXPECT_EQ(got.version, 1);
  EXPECT_FALSE(fs::exists(tmp_->path() / "config"));
}

TEST_F(StateFileTest, UpdateWritesEveryFieldInOrderAndLoadReadsItBack) {
  StateFile file(path_);
  LocalState want;
  want.enrollment = Record{.origin = "svc.example:8443",
                           .kfp = "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                           .computer_id = "cmp-1",
                           .owner_label = "Ann <ann@example.com>",
                           .owner_kind = "user",
                           .owner_id = "own-1",
                           .firm_label = "",
                           .owner_epoch = 7};
  want.pending = {Removal(1), Removal(2)};
  want.owner_change = OwnerChange{.origin = "svc.example:8443",
                                  .computer_id = "cmp-1",
                                  .epoch = 0,
                                  .at = "2026-01-01T00:00:00Z",
                                  .by = "admin"};
  want.bind_offer = BindOffer{.origin = "svc.example:8443", .computer_id = ""};
  want.linked_owner =
      LinkedOwner{.origin = "svc.example:8443", .computer_id = "cmp-1", .owner_id = "own-1"};
  want.linked_owner_checked = true;

  ASSERT_TRUE(file.Update([&](LocalState& s) {
                    s = want;
                    s.version = 9;  // Update always writes version 1
                  })
                  .has_value());

  EXPECT_EQ(
      Slurp(path_),
      R"({"v":1,"enrollment":{"origin":"svc.example:8443","kfp":"ABCDEFGHIJKLMNOPQRSTUVWXYZ",)"
      R"("computer_id":"cmp-1","owner_label":"Ann \u003cann@example.com\u003e",)"
      R"("owner_kind":"user","owner_id":"own-1","owner_epoch":7},"pending":[)"
      R"({"origin":"svc.example","computer_id":"c1","alg":"Ed25519","public_key":"AAAA",)"
      R"("ts":1700000001,"nonce":"n1","sig":"BBBB"},)"
      R"({"origin":"svc.example","computer_id":"c2","alg":"Ed25519","public_key":"AAAA",)"
      R"("ts":1700000002,"nonce":"n2","sig":"BBBB"}],)"
      R"("owner_change":{"origin":"svc.example:8443","computer_id":"cmp-1",)"
      R"("at":"2026-01-01T00:00:00Z","by":"admin"},"bind_offer":{"origin":"svc.example:8443"},)"
      R"("linked_owner":{"origin":"svc.example:8443","computer_id":"cmp-1","owner_id":"own-1"},)"
      R"("linked_owner_checked":true})");
  EXPECT_EQ(file.Load(), want);
  EXPECT_EQ(ModeOf(path_), 0600);
  EXPECT_EQ(ModeOf(file.LockPath()), 0600);
  EXPECT_EQ(ModeOf(dir_), 0700);
  // A second object on the same path (another copy of the app) sees it too.
  StateFile other(path_);
  EXPECT_EQ(other.Load(), want);
}

TEST_F(StateFileTest, UnreadableContentReadsAsEmptyAndTheNextUpdateReplacesIt) {
  const struct {
    const char* name;
    std::string content;
  } kCases[] = {
      {"empty file", ""},
      {"not JSON", "not json"},
      {"truncated", R"({"v":1,"enrollment":{"origin":"svc.ex)"},
      {"other version", R"({"v":2,"linked_owner_checked":true})"},
      {"no version", R"({"linked_owner_checked":true})"},
      {"version as text", R"({"v":"1","linked_owner_checked":true})"},
      {"null", "null"},
      {"array", "[1,2]"},
      {"pending not a list", R"({"v":1,"pending":{}})"},
      {"pending element of the wrong type", R"({"v":1,"pending":[5]})"},
      {"epoch as text", R"({"v":1,"enrollment":{"owner_epoch":"7"}})"},
      {"record as text", R"({"v":1,"enrollment":"x"})"},
      {"flag as number", R"({"v":1,"linked_owner_checked":1})"},
      {"trailing data", R"({"v":1}{"v":1})"},
      {"invalid UTF-8", "{\"v\":1,\"bind_offer\":{\"origin\":\"\xff\"}}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
    Spill(path_, c.content);
    StateFile file(path_);
    EXPECT_EQ(file.Load(), LocalState{});
    int seen_version = -1;
    bool seen_checked = true;
    ASSERT_TRUE(file.Update([&](LocalState& s) {
                      seen_version = static_cast<int>(s.version);
                      seen_checked = s.linked_owner_checked;
                    })
                    .has_value());
    EXPECT_EQ(seen_version, 1);
    EXPECT_FALSE(seen_checked);
    EXPECT_EQ(Slurp(path_), R"({"v":1})");
  }
}

TEST_F(StateFileTest, UnreadableContentIsKeptAsideBeforeAnythingOverwritesIt) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool aside;
  } kCases[] = {
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"readable", R"({"v":1,"linked_owner_checked":true})", false},
      {"truncated", R"({"v":1,"pending":[{"origin":"svc.ex)", true},
      {"not JSON", "garbage", true},
      {"other version", R"({"v":2})", true},
      {"oversized", std::string(kMaxStateFileBytes + 1, ' '), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
    if (c.content) Spill(path_, *c.content);
    StateFile file(path_);
    auto moved = file.KeepAsideUnreadable();
    ASSERT_TRUE(moved.has_value()) << moved.error().Text();
    ASSERT_EQ(moved->has_value(), c.aside);
    if (!c.aside) {
      EXPECT_EQ(Slurp(path_), c.content.value_or("<missing>"));
      continue;
    }
    EXPECT_EQ(Slurp(**moved), *c.content);
    EXPECT_EQ((*moved)->parent_path(), dir_);
    EXPECT_EQ(Slurp(path_), "<missing>");
    // A second unreadable file in the same second does not replace the first.
    Spill(path_, "again");
    auto second = file.KeepAsideUnreadable();
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_NE(**second, **moved);
    EXPECT_EQ(Slurp(**moved), *c.content);
  }
}

TEST_F(StateFileTest, UnknownKeysAreIgnored) {
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  Spill(path_, R"({"v":1,"future":{"x":[1,2]},"bind_offer":{"origin":"o","extra":true}})");
  StateFile file(path_);
  LocalState want;
  want.bind_offer = BindOffer{.origin = "o", .computer_id = ""};
  EXPECT_EQ(file.Load(), want);
}

TEST_F(StateFileTest, SizeCapIsExactly64KiB) {
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  const std::string head = R"({"v":1,"bind_offer":{"origin":")";
  const std::string tail = R"("}})";
  const std::string origin(kMaxStateFileBytes - head.size() - tail.size(), 'a');
  const std::string exact = head + origin + tail;
  ASSERT_EQ(exact.size(), kMaxStateFileBytes);

  Spill(path_, exact);
  StateFile file(path_);
  auto got = file.Load();
  ASSERT_TRUE(got.bind_offer.has_value());
  EXPECT_EQ(got.bind_offer->origin, origin);

  Spill(path_, exact + " ");  // still valid JSON, one byte over the cap
  EXPECT_EQ(file.Load(), LocalState{});
}

// An owner label that brings `state`'s encoded form to exactly `size` bytes.
// "<" is written as six bytes ("\u003c"), the way a label from the service
// full of them grows in the file.
std::string LabelToReach(LocalState state, std::size_t size) {
  state.enrollment->owner_label.clear();
  const std::size_t extra = size - EncodeLocalState(state).size();
  return std::string(extra / 6, '<') + std::string(extra % 6, 'a');
}

TEST_F(StateFileTest, UpdateRefusesContentTooLongToReadBack) {
  LocalState small;
  small.enrollment = Record{.origin = "svc.example",
                            .kfp = "KFP",
                            .computer_id = "cmp-1",
                            .owner_label = "Ann",
                            .owner_kind = "user",
                            .owner_id = "",
                            .firm_label = "",
                            .owner_epoch = 0};
  small.pending = {Removal(1), Removal(2)};
  // Read whole, but every empty entry comes back as seven keys.
  std::string many_empty = R"({"v":1,"pending":[{})";
  for (int i = 1; i < 1400; ++i) many_empty += ",{}";
  many_empty += "]}";

  const struct {
    const char* name;
    std::string before;      // the file's content when the change runs
    std::size_t label_size;  // the encoded size the new owner label brings; 0: none
    bool fits;
  } kCases[] = {
      {"label up to the cap", EncodeLocalState(small), kMaxStateFileBytes, true},
      {"label one byte over the cap", EncodeLocalState(small), kMaxStateFileBytes + 1, false},
      {"long accepted list rewritten", many_empty, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
    Spill(path_, c.before);
    StateFile file(path_);
    const LocalState before = file.Load();
    ASSERT_NE(before, LocalState{});

    LocalState changed;
    auto result = file.Update([&](LocalState& s) {
      s.linked_owner_checked = true;
      if (c.label_size > 0) s.enrollment->owner_label = LabelToReach(s, c.label_size);
      changed = s;
    });
    const std::string encoded = EncodeLocalState(changed);
    if (c.label_size > 0) {
      ASSERT_EQ(encoded.size(), c.label_size);
    }
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(Slurp(path_), encoded);
      EXPECT_EQ(file.Load(), changed);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(Is(result.error(), ErrStateTooLarge()));
      EXPECT_EQ(result.error().Text(),
                "enroll: the local state is too large to save: " + std::to_string(encoded.size()) +
                    " bytes, at most " + std::to_string(kMaxStateFileBytes));
      EXPECT_EQ(Slurp(path_), c.before);
      EXPECT_EQ(file.Load(), before);
    }
  }
}

TEST_F(StateFileTest, SpecialFilesAtThePathReadAsEmptyWithoutHanging) {
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  StateFile file(path_);
  EXPECT_EQ(file.Load(), LocalState{});  // a FIFO must not block the open
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  fs::create_directory(path_);
  EXPECT_EQ(file.Load(), LocalState{});
  // Renaming a file over a folder fails: nothing is written, and the error
  // says so.
  auto written = file.Update([](LocalState& s) { s.linked_owner_checked = true; });
  EXPECT_FALSE(written.has_value());
}

TEST_F(StateFileTest, UpdateThatChangesNothingStillRewritesTheFile) {
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  Spill(path_, R"({"linked_owner_checked":true,"v":1})");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  StateFile file(path_);
  ASSERT_TRUE(file.Update([](LocalState&) {}).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename, not rewritten in place
  EXPECT_EQ(Slurp(path_), R"({"v":1,"linked_owner_checked":true})");
}

TEST_F(StateFileTest, RemovalQueueIsCappedAtSixteen) {
  StateFile file(path_);
  ASSERT_TRUE(file.Update([](LocalState& s) {
                    for (int i = 0; i < 16; ++i) s.pending.push_back(Removal(i));
                  })
                  .has_value());
  const std::string sixteen = Slurp(path_);

  auto full = file.Update([](LocalState& s) {
    s.pending.push_back(Removal(99));
    s.linked_owner_checked = true;  // nothing of a refused change is written
  });
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(Is(full.error(), ErrRemovalQueueFull()));
  EXPECT_EQ(full.error().Text(), "enroll: removal queue is full");
  EXPECT_EQ(Slurp(path_), sixteen);
  EXPECT_EQ(file.Load().pending.size(), 16u);

  // Replacing one entry keeps the length: allowed.
  ASSERT_TRUE(file.Update([](LocalState& s) {
                    s.pending.erase(s.pending.begin());
                    s.pending.push_back(Removal(50));
                  })
                  .has_value());
  EXPECT_EQ(file.Load().pending.back(), Removal(50));
}

TEST_F(StateFileTest, AnOverfullQueueFromElsewhereMayStayOrShrink) {
  LocalState eighteen;
  for (int i = 0; i < 18; ++i) eighteen.pending.push_back(Removal(i));
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  Spill(path_, EncodeLocalState(eighteen));
  StateFile file(path_);

  ASSERT_TRUE(file.Update([](LocalState&) {}).has_value());
  EXPECT_EQ(file.Load().pending.size(), 18u);
  ASSERT_TRUE(file.Update([](LocalState& s) { s.pending.pop_back(); }).has_value());
  EXPECT_EQ(file.Load().pending.size(), 17u);
  auto grow = file.Update([](LocalState& s) { s.pending.push_back(Removal(40)); });
  ASSERT_FALSE(grow.has_value());
  EXPECT_TRUE(Is(grow.error(), ErrRemovalQueueFull()));
}

TEST_F(StateFileTest, SweepRemovesOnlyStaleTemporaryFiles) {
  FakeClock clock;
  StateFile file(path_, {.clock = &clock, .try_lock = {}});
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  const auto now = clock.Now();
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } kCases[] = {
      {"computer.v1.json.4242.tmp", 61s, true},  // another copy's temporary
      {"computer.v1.json.4242.tmp", 59s, false},
      {".computer.v1.json.tmp-0123456789abcdef", 61s, true},  // AtomicReplace's temporary
      {".computer.v1.json.tmp-fedcba9876543210", 30s, false},
      {"computer.v1.json.tmp", 3600s, false},  // does not match "<name>.*.tmp"
      {"computer.v1.json.1.tmpx", 3600s, false},
      {"other.json.1.tmp", 3600s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    Spill(p, "partial");
    SetMtime(p, now - c.age);
    ASSERT_TRUE(file.Update([](LocalState&) {}).has_value());
    EXPECT_EQ(fs::exists(p), !c.removed);
    fs::remove(p);
  }

  // A folder or a symlink with a matching name is never touched.
  const fs::path folder = dir_ / "computer.v1.json.77.tmp";
  fs::create_directory(folder);
  const fs::path link = dir_ / "computer.v1.json.78.tmp";
  fs::create_symlink(path_, link);
  SetMtime(folder, now - 3600s);
  SetMtime(link, now - 3600s);
  ASSERT_TRUE(file.Update([](LocalState&) {}).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(StateFileTest, LeftoverPartialWriteDoesNotChangeWhatIsRead) {
  // A copy that died mid-write leaves only its temporary file; the state file
  // itself still holds the whole previous content, queued removals included.
  StateFile file(path_);
  ASSERT_TRUE(file.Update([](LocalState& s) { s.pending = {Removal(1), Removal(2)}; }).has_value());
  Spill(dir_ / "computer.v1.json.999.tmp", R"({"v":1,"pen)");
  Spill(dir_ / ".computer.v1.json.tmp-00112233aabbccdd", "");
  EXPECT_EQ(file.Load().pending.size(), 2u);
  ASSERT_TRUE(file.Update([](LocalState& s) { s.pending.push_back(Removal(3)); }).has_value());
  EXPECT_EQ(file.Load().pending.size(), 3u);
}

TEST_F(StateFileTest, UpdatesFromTwoCopiesNeverLoseAChange) {
  // Two StateFile objects on one path hold separate lock-file descriptions,
  // exactly as two processes would, so only the file lock serialises them.
  StateFile a(path_);
  StateFile b(path_);
  constexpr int kRounds = 40;
  auto bump = [](StateFile& f) {
    for (int i = 0; i < kRounds; ++i) {
      auto ok = f.Update([](LocalState& s) {
        if (!s.owner_change) s.owner_change = OwnerChange{};
        ++s.owner_change->epoch;
      });
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    }
  };
  std::thread ta([&] { bump(a); });
  std::thread tb([&] { bump(b); });
  ta.join();
  tb.join();
  auto got = a.Load();
  ASSERT_TRUE(got.owner_change.has_value());
  EXPECT_EQ(got.owner_change->epoch, 2 * kRounds);
}

// flock(1) from util-linux holding the lock file in a process of its own, as
// another copy of the app would.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock_path) {
    const char* flock_bin = "/usr/bin/flock";
    if (::access(flock_bin, X_OK) != 0) {
      ADD_FAILURE() << "flock(1) from util-linux is required at " << flock_bin;
      return;
    }
    qv::test::ChildOptions options;
    options.program = flock_bin;
    options.args = {"-x", lock_path.native(), "sleep", "30"};
    options.out = qv::test::Stream::kNull;
    options.err = qv::test::Stream::kInherit;
    // Stopping the group ends flock and the sleep it runs, which shares the lock.
    options.own_process_group = true;
    auto child = qv::test::ChildProcess::Start(std::move(options));
    if (!child) {
      ADD_FAILURE() << "cannot start flock(1): " << child.error().Text();
      return;
    }
    child_ = std::move(*child);
  }

  // Waits (bounded) until the lock is taken by the child.
  bool AwaitHeld(const fs::path& lock_path) {
    if (!child_) return false;
    return qv::test::WaitUntil([&] {
      UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
      if (!fd) return false;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
      ::flock(fd.get(), LOCK_UN);
      return false;
    });
  }

 private:
  std::unique_ptr<qv::test::ChildProcess> child_;
};

int CountingFlock(int fd, std::atomic<int>* tries) {
  ++*tries;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Runs `op` on a thread while advancing the fake clock in 10 ms steps until
// it returns; answers how far the clock moved.
template <class Op>
std::chrono::nanoseconds DriveClock(FakeClock& clock, Op op) {
  const auto start = clock.Monotonic();
  auto done = std::async(std::launch::async, op);
  for (int step = 0; step < 2000; ++step) {
    if (done.wait_for(0s) == std::future_status::ready) break;
    if (!clock.AwaitPendingTimers(1, 50ms)) continue;
    clock.Advance(10ms);
  }
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  return clock.Monotonic() - start;
}

TEST_F(StateFileTest, LockHeldByAnotherProcess) {
  StateFile writer(path_);
  ASSERT_TRUE(writer.Update([](LocalState& s) { s.pending = {Removal(1)}; }).has_value());
  const std::string before = Slurp(path_);

  LockHolder holder(writer.LockPath());
  ASSERT_TRUE(holder.AwaitHeld(writer.LockPath())) << "flock(1) never took the lock";

  FakeClock clock;
  std::atomic<int> tries{0};
  StateFile file(path_,
                 {.clock = &clock, .try_lock = [&](int fd) { return CountingFlock(fd, &tries); }});

  std::optional<Result<void>> update;
  const auto waited =
      DriveClock(clock, [&] { update = file.Update([](LocalState& s) { s.pending.clear(); }); });
  ASSERT_TRUE(update.has_value());
  ASSERT_FALSE(update->has_value());
  EXPECT_TRUE(Is(update->error(), ErrStateLocked()));
  EXPECT_EQ(update->error().Text(),
            "enroll: the local state file is locked by another copy of the app");
  EXPECT_EQ(waited, 5s);
  EXPECT_GE(tries.load(), 500);  // every 10 ms for 5 seconds, the first at once
  EXPECT_LE(tries.load(), 502);
  EXPECT_EQ(Slurp(path_), before);

  // Load waits as long, then reads anyway.
  tries = 0;
  LocalState loaded;
  const auto load_waited = DriveClock(clock, [&] { loaded = file.Load(); });
  EXPECT_EQ(load_waited, 5s);
  EXPECT_GE(tries.load(), 500);
  ASSERT_EQ(loaded.pending.size(), 1u);
  EXPECT_EQ(loaded.pending[0], Removal(1));
}

TEST_F(StateFileTest, FileSystemWithoutLocksFallsBackToTheMutexAndSaysSoOnce) {
  for (int err : {ENOTSUP, ENOLCK}) {
    SCOPED_TRACE(err);
    LogCapture logs;
    StateFile file(path_, {.try_lock = [err](int) { return err; }});
    ASSERT_TRUE(file.Update([](LocalState& s) { s.linked_owner_checked = true; }).has_value());
    ASSERT_TRUE(file.Update([](LocalState& s) { s.pending.push_back(Removal(1)); }).has_value());
    EXPECT_TRUE(file.Load().linked_owner_checked);
    EXPECT_EQ(logs.Count("[ENROLL] the local state file has no cross-process lock here: "), 1u);
    fs::remove(path_);
  }
}

TEST_F(StateFileTest, OtherLockFailuresWriteNothing) {
  StateFile good(path_);
  ASSERT_TRUE(good.Update([](LocalState& s) { s.pending = {Removal(1)}; }).has_value());
  const std::string before = Slurp(path_);

  StateFile file(path_, {.try_lock = [](int) { return EIO; }});
  auto got = file.Update([](LocalState& s) { s.pending.clear(); });
  ASSERT_FALSE(got.has_value());
  const SysError* sys = As<SysError>(got.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, EIO);
  EXPECT_EQ(Slurp(path_), before);
  EXPECT_EQ(file.Load().pending.size(), 1u);  // Load reads without the lock
}

TEST_F(StateFileTest, LoadWithoutALockFileReadsTheFile) {
  ASSERT_TRUE(EnsurePrivateDir(dir_).has_value());
  Spill(path_, R"({"v":1,"linked_owner_checked":true})");
  StateFile file(path_);
  EXPECT_TRUE(file.Load().linked_owner_checked);
  EXPECT_FALSE(fs::exists(file.LockPath()));
}

TEST(NewPendingUnenrollTest, JoinsStatementAndSignature) {
  const hostkey::Unenroll statement{.origin = "svc.example",
                                    .computer_id = "cmp-9",
                                    .ts = 1767225600,
                                    .nonce = "abcdefghijklmnopqrstuv"};
  hostkey::Signed signed_result;
  signed_result.alg = "Ed25519";
  signed_result.public_key = std::string(32, '\x01');
  signed_result.signature = std::string(64, '\x02');
  signed_result.kfp = "KFPKFPKFPKFPKFPKFPKFPKFPKF";
  signed_result.nonce = "ignored";

  const PendingUnenroll got = NewPendingUnenroll(statement, signed_result);
  EXPECT_EQ(got.origin, "svc.example");
  EXPECT_EQ(got.computer_id, "cmp-9");
  EXPECT_EQ(got.alg, "Ed25519");
  EXPECT_EQ(got.public_key, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(got.public_key.size(), 44u);
  EXPECT_EQ(got.ts, 1767225600);
  EXPECT_EQ(got.nonce, "abcdefghijklmnopqrstuv");
  EXPECT_EQ(got.signature.size(), 88u);
  EXPECT_EQ(got.signature.substr(got.signature.size() - 2), "==");
}

TEST(DefaultStateFileTest, NamesTheFileInTheConfigurationFolder) {
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", "/nonexistent/cfg"},
                                                  {"HOME", "/nonexistent/home"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto file = DefaultStateFile(lookup);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->path(), fs::path("/nonexistent/cfg/Zelmiranth/computer.v1.json"));
  EXPECT_EQ((*file)->LockPath(), fs::path("/nonexistent/cfg/Zelmiranth/computer.v1.json.lock"));
  EXPECT_FALSE(fs::exists("/nonexistent/cfg"));

  auto none = DefaultStateFile([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace qv::enroll
