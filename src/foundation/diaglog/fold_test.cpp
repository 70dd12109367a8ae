#include "foundation/diaglog/fold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::diaglog {
namespace {

using std::chrono::seconds;
using Time = Folder::Time;
using LineList = std::vector<std::string>;

const Time kFoldBase =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(10);

Time FoldAt(int s) { return kFoldBase + seconds(s); }

// A line as the standard logger stamps it, `s` seconds after 10:00:00.
std::string L(int s, std::string_view msg) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2024/01/02 10:%02d:%02d ", s / 60 % 60, s % 60);
  return stamp + std::string(msg);
}

TEST(CutTimePrefixTest, CutsOnlyTheLoggersStamp) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"stamp", "2024/01/02 10:00:05 hello", "hello"},
      {"fraction", "2024/01/02 10:00:05.123456 hello", "hello"},
      {"stamp only", "2024/01/02 10:00:05 ", ""},
      {"one blank only is cut", "2024/01/02 10:00:05  x", " x"},
      {"dot without digits", "2024/01/02 10:00:05. hello", "2024/01/02 10:00:05. hello"},
      {"fraction without blank", "2024/01/02 10:00:05.12x", "2024/01/02 10:00:05.12x"},
      {"no blank", "2024/01/02 10:00:05", "2024/01/02 10:00:05"},
      {"tab is not the blank", "2024/01/02 10:00:05\thello", "2024/01/02 10:00:05\thello"},
      {"letter in the date", "2024/0a/02 10:00:05 hello", "2024/0a/02 10:00:05 hello"},
      {"dashes in the date", "2024-01-02 10:00:05 hello", "2024-01-02 10:00:05 hello"},
      {"not at the start", "x2024/01/02 10:00:05 hello", "x2024/01/02 10:00:05 hello"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutTimePrefix(c.in), c.want);
  }
}

TEST(FoldFamilyTest, NamesTheFamilies) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> want;
  } kCases[] = {
      {"[GCC] Target bitrate changed to 1200 kbps", "[GCC] Target bitrate changed"},
      {"[GCC] Bandwidth estimate 900 kbps", "[GCC] Bandwidth estimate"},
      {"[REPAIR] nack 12", "[REPAIR]"},
      {"Enumerated 2 displays", "Enumerated "},
      {"Monitor 0: 1920x1080", "monitor"},
      {" \t\r\n\fMonitor 12: x", "monitor"},
      {"\vMonitor 1: x", std::nullopt},  // \s has no vertical tab
      {"Monitor x: y", std::nullopt},
      {"Monitor 1 : y", std::nullopt},
      {"Monitor : y", std::nullopt},
      {"Monitor 1", std::nullopt},
      {"monitor 1: y", std::nullopt},
      {"[GCC] other", std::nullopt},
      {" [REPAIR] x", std::nullopt},
      {"Enumerated", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FoldFamily(c.text), c.want);
  }
}

// One call on the folder and the lines it must return.
struct Step {
  enum Op { kProcess, kExpire, kPending, kFlush } op;
  int at;            // seconds after 10:00:00; unused by kPending
  std::string line;  // kProcess only
  LineList want;
};

Step Process(int at, std::string line, LineList want) {
  return {Step::kProcess, at, std::move(line), std::move(want)};
}
Step Expire(int at, LineList want) { return {Step::kExpire, at, "", std::move(want)}; }
Step Pending(LineList want) { return {Step::kPending, 0, "", std::move(want)}; }
Step Flush(int at, LineList want) { return {Step::kFlush, at, "", std::move(want)}; }

LineList Run(Folder& folder, const Step& step) {
  switch (step.op) {
    case Step::kProcess:
      return folder.Process(step.line, FoldAt(step.at));
    case Step::kExpire:
      return folder.FlushExpired(FoldAt(step.at));
    case Step::kPending:
      return folder.PendingSummaries();
    case Step::kFlush:
      return folder.Flush(FoldAt(step.at));
  }
  return {};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

void RunScenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Folder folder;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(Run(folder, sc.steps[i]), sc.steps[i].want);
    }
  }
}

TEST(FolderTest, FoldsRunsOfIdenticalLines) {
  RunScenarios({
      {"identical lines are held back and summarised when the run ends",
       {
           Process(0, L(0, "A"), {L(0, "A")}),
           Process(1, L(1, "A"), {}),
           Process(2, L(2, "A"), {}),
           Pending({R"([DIAGLOG] folded 2 similar lines "A" last="2024/01/02 10:00:02 A")"}),
           Process(
               3, L(3, "B"),
               {R"([DIAGLOG] folded 2 similar lines "A" last="2024/01/02 10:00:02 A")", L(3, "B")}),
           Pending({}),
       }},
      {"lines without a stamp fold too",
       {
           Process(0, "plain", {"plain"}),
           Process(1, "plain", {}),
           Pending({R"([DIAGLOG] folded 1 similar lines "plain" last="plain")"}),
       }},
      {"a line differing only in its stamp fraction is identical",
       {
           Process(0, "2024/01/02 10:00:00 A", {"2024/01/02 10:00:00 A"}),
           Process(0, "2024/01/02 10:00:00.5 A", {}),
       }},
      {"lines of no family fold only when consecutive",
       {
           Process(0, L(0, "A"), {L(0, "A")}),
           Process(1, L(1, "B"), {L(1, "B")}),
           Process(2, L(2, "A"), {L(2, "A")}),
           Pending({}),
       }},
      {"the run's window ends with a summary in place of the line",
       {
           Process(0, L(0, "A"), {L(0, "A")}),
           Process(1, L(1, "A"), {}),
           Process(9, L(9, "A"), {}),
           Process(10, L(10, "A"),
                   {R"([DIAGLOG] folded 3 similar lines "A" last="2024/01/02 10:00:10 A")"}),
           Process(11, L(11, "A"), {}),
           Flush(12, {R"([DIAGLOG] folded 1 similar lines "A" last="2024/01/02 10:00:11 A")"}),
       }},
      {"summary texts are quoted with escapes",
       {
           Process(0, "say \"hi\"\tnow\\ \u00e9 \xff", {"say \"hi\"\tnow\\ \u00e9 \xff"}),
           Process(1, "say \"hi\"\tnow\\ \u00e9 \xff", {}),
           Pending({"[DIAGLOG] folded 1 similar lines \"say \\\"hi\\\"\\tnow\\\\ \u00e9 \\xff\" "
                    "last=\"say \\\"hi\\\"\\tnow\\\\ \u00e9 \\xff\""}),
       }},
  });
}

TEST(FolderTest, FoldsFamiliesByKey) {
  RunScenarios({
      {"repair lines differing only in numbers share a key",
       {
           Process(0, L(0, "[REPAIR] nack seq=12 count 3"), {L(0, "[REPAIR] nack seq=12 count 3")}),
           Process(1, L(1, "[REPAIR] nack seq=7 count 40"), {}),
           Process(2, L(2, "[REPAIR] nack seq=7 count 41"), {}),
           Pending({R"([DIAGLOG] folded 2 similar lines "[REPAIR] nack seq=# count #" )"
                    R"(last="2024/01/02 10:00:02 [REPAIR] nack seq=7 count 41")"}),
       }},
      {"gcc estimates fold across values",
       {
           Process(0, L(0, "[GCC] Bandwidth estimate 900 kbps"),
                   {L(0, "[GCC] Bandwidth estimate 900 kbps")}),
           Process(1, L(1, "[GCC] Bandwidth estimate 1000 kbps"), {}),
           Process(2, L(2, "[GCC] Target bitrate changed to 800"),
                   {L(2, "[GCC] Target bitrate changed to 800")}),
           Process(3, L(3, "[GCC] Target bitrate changed to 700"), {}),
           Pending({R"([DIAGLOG] folded 1 similar lines "[GCC] Bandwidth estimate # kbps" )"
                    R"(last="2024/01/02 10:00:01 [GCC] Bandwidth estimate 1000 kbps")",
                    R"([DIAGLOG] folded 1 similar lines "[GCC] Target bitrate changed to #" )"
                    R"(last="2024/01/02 10:00:03 [GCC] Target bitrate changed to 700")"}),
       }},
      {"enumerations with different counts are different keys",
       {
           Process(0, L(0, "Enumerated 2 displays"), {L(0, "Enumerated 2 displays")}),
           Process(1, L(1, "Enumerated 3 displays"), {L(1, "Enumerated 3 displays")}),
           Pending({}),
       }},
      {"other families in between do not break a family's fold",
       {
           Process(0, L(0, "Enumerated 2 displays"), {L(0, "Enumerated 2 displays")}),
           Process(0, L(0, "Monitor 0: 1920x1080"), {L(0, "Monitor 0: 1920x1080")}),
           Process(1, L(1, "Enumerated 2 displays"), {}),
           Process(1, L(1, "Monitor 0: 1920x1080"), {}),
           Process(2, L(2, "unrelated"), {L(2, "unrelated")}),
           Process(3, L(3, "Enumerated 2 displays"), {}),
           Pending({R"([DIAGLOG] folded 1 similar lines "Monitor 0: 1920x1080" )"
                    R"(last="2024/01/02 10:00:01 Monitor 0: 1920x1080")",
                    R"([DIAGLOG] folded 2 similar lines "Enumerated 2 displays" )"
                    R"(last="2024/01/02 10:00:03 Enumerated 2 displays")"}),
       }},
      {"a different key in the family is kept even within a window",
       {
           Process(0, L(0, "[REPAIR] nack 1"), {L(0, "[REPAIR] nack 1")}),
           Process(1, L(1, "[REPAIR] rtx 1"), {L(1, "[REPAIR] rtx 1")}),
           Process(2, L(2, "[REPAIR] nack 2"), {L(2, "[REPAIR] nack 2")}),
           Pending({}),
       }},
      {"a group's window ends with a summary in place of the line",
       {
           Process(0, L(0, "[REPAIR] nack 1"), {L(0, "[REPAIR] nack 1")}),
           Process(1, L(1, "[REPAIR] nack 2"), {}),
           Process(10, L(10, "[REPAIR] nack 3"),
                   {R"([DIAGLOG] folded 2 similar lines "[REPAIR] nack #" )"
                    R"(last="2024/01/02 10:00:10 [REPAIR] nack 3")"}),
           // The summary stood in for a kept line, so a run starts at it.
           Process(11, L(11, "[REPAIR] nack 3"), {}),
           Pending({R"([DIAGLOG] folded 1 similar lines "[REPAIR] nack 3" )"
                    R"(last="2024/01/02 10:00:11 [REPAIR] nack 3")"}),
       }},
  });
}

// The family went A, A, B, A within one window: the held-back A lines must
// be summarised when A comes back, not dropped from every count.
TEST(FolderTest, KeySwitchingBackReportsHeldLines) {
  RunScenarios({
      {"held lines of the returning key are summarised before the line",
       {
           Process(0, L(0, "[REPAIR] nack 1"), {L(0, "[REPAIR] nack 1")}),
           Process(1, L(1, "[REPAIR] nack 2"), {}),
           Process(2, L(2, "[REPAIR] nack 3"), {}),
           Process(3, L(3, "[REPAIR] rtx 4"), {L(3, "[REPAIR] rtx 4")}),
           Process(4, L(4, "[REPAIR] nack 5"),
                   {R"([DIAGLOG] folded 2 similar lines "[REPAIR] nack #" )"
                    R"(last="2024/01/02 10:00:02 [REPAIR] nack 3")",
                    L(4, "[REPAIR] nack 5")}),
           Pending({}),
           // The group restarted its window and counts afresh.
           Process(5, L(5, "[REPAIR] nack 6"), {}),
           Expire(13, {}),
           Expire(14, {R"([DIAGLOG] folded 1 similar lines "[REPAIR] nack #" )"
                       R"(last="2024/01/02 10:00:05 [REPAIR] nack 6")"}),
       }},
      {"a run summary, then the group summary, then the line",
       {
           Process(0, L(0, "[REPAIR] nack 1"), {L(0, "[REPAIR] nack 1")}),
           Process(1, L(1, "[REPAIR] nack 2"), {}),
           Process(2, L(2, "[REPAIR] rtx 1"), {L(2, "[REPAIR] rtx 1")}),
           Process(3, L(3, "[REPAIR] rtx 1"), {}),
           Process(4, L(4, "[REPAIR] nack 3"),
                   {R"([DIAGLOG] folded 1 similar lines "[REPAIR] rtx 1" )"
                    R"(last="2024/01/02 10:00:03 [REPAIR] rtx 1")",
                    R"([DIAGLOG] folded 1 similar lines "[REPAIR] nack #" )"
                    R"(last="2024/01/02 10:00:01 [REPAIR] nack 2")",
                    L(4, "[REPAIR] nack 3")}),
           Pending({}),
       }},
      {"a returning key with nothing held back gives no summary",
       {
           Process(0, L(0, "Monitor 0: a"), {L(0, "Monitor 0: a")}),
           Process(1, L(1, "Monitor 1: b"), {L(1, "Monitor 1: b")}),
           Process(2, L(2, "Monitor 0: a"), {L(2, "Monitor 0: a")}),
       }},
  });
}

TEST(FolderTest, SummariesFromTickerSnapshotAndClose) {
  RunScenarios({
      {"an expired group gives exactly one summary and starts a new window",
       {
           Process(0, L(0, "[REPAIR] nack 1"), {L(0, "[REPAIR] nack 1")}),
           Process(1, L(1, "[REPAIR] nack 2"), {}),
           Expire(9, {}),
           Expire(10, {R"([DIAGLOG] folded 1 similar lines "[REPAIR] nack #" )"
                       R"(last="2024/01/02 10:00:01 [REPAIR] nack 2")"}),
           Expire(11, {}),
           // The new window opened at 10, so the next summary is due at 20.
           Process(19, L(19, "[REPAIR] nack 3"), {}),
           Expire(19, {}),
           Expire(20, {R"([DIAGLOG] folded 1 similar lines "[REPAIR] nack #" )"
                       R"(last="2024/01/02 10:00:19 [REPAIR] nack 3")"}),
       }},
      {"expired summaries come sorted in byte order",
       {
           Process(0, L(0, "[REPAIR] x 1"), {L(0, "[REPAIR] x 1")}),
           Process(0, L(0, "[REPAIR] x 2"), {}),
           Process(0, L(0, "[GCC] Bandwidth estimate 1"), {L(0, "[GCC] Bandwidth estimate 1")}),
           Process(0, L(0, "[GCC] Bandwidth estimate 2"), {}),
           Process(0, L(0, "\u00e9lan"), {L(0, "\u00e9lan")}),
           Process(0, L(0, "\u00e9lan"), {}),
           Expire(10, {R"([DIAGLOG] folded 1 similar lines "[GCC] Bandwidth estimate #" )"
                       R"(last="2024/01/02 10:00:00 [GCC] Bandwidth estimate 2")",
                       R"([DIAGLOG] folded 1 similar lines "[REPAIR] x #" )"
                       R"(last="2024/01/02 10:00:00 [REPAIR] x 2")",
                       "[DIAGLOG] folded 1 similar lines \"\u00e9lan\" "
                       "last=\"2024/01/02 10:00:00 \u00e9lan\""}),
       }},
      {"pending summaries change nothing; flush resets counts but not windows",
       {
           Process(0, L(0, "A"), {L(0, "A")}),
           Process(1, L(1, "A"), {}),
           Pending({R"([DIAGLOG] folded 1 similar lines "A" last="2024/01/02 10:00:01 A")"}),
           Pending({R"([DIAGLOG] folded 1 similar lines "A" last="2024/01/02 10:00:01 A")"}),
           Flush(5, {R"([DIAGLOG] folded 1 similar lines "A" last="2024/01/02 10:00:01 A")"}),
           Pending({}),
           Flush(5, {}),
           Process(6, L(6, "A"), {}),
           // Still the window opened at 0.
           Process(10, L(10, "A"),
                   {R"([DIAGLOG] folded 2 similar lines "A" last="2024/01/02 10:00:10 A")"}),
       }},
  });
}

int FoldedCount(const std::string& line) {
  int n = 0;
  if (std::sscanf(line.c_str(), "[DIAGLOG] folded %d similar lines", &n) != 1) return -1;
  return n;
}

// The same message every second for 25 seconds with the ticker running, then
// closing: one line kept, every other one counted exactly once.
TEST(FolderTest, EveryHeldLineIsCountedOnce) {
  Folder folder;
  int kept = 0;
  int folded = 0;
  int summaries = 0;
  auto tally = [&](const LineList& lines) {
    for (const std::string& line : lines) {
      int n = FoldedCount(line);
      if (n < 0) {
        EXPECT_EQ(line, L(0, "[CAPTURE] frame dropped"));
        ++kept;
      } else {
        folded += n;
        ++summaries;
      }
    }
  };
  for (int s = 0; s < 25; ++s) {
    tally(folder.Process(L(s, "[CAPTURE] frame dropped"), FoldAt(s)));
    tally(folder.FlushExpired(FoldAt(s) + std::chrono::milliseconds(500)));
  }
  tally(folder.Flush(FoldAt(25)));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(folded, 24);
  EXPECT_EQ(summaries, 3);  // about one per 10 s, and the rest at close
}

TEST(FolderTest, GroupCapLetsNewKeysThrough) {
  Folder folder;
  for (std::size_t i = 0; i < Folder::kMaxGroups; ++i) {
    const std::string line = "Enumerated " + std::to_string(i) + " displays";
    ASSERT_EQ(folder.Process(line, FoldAt(0)), LineList{line});
  }
  EXPECT_EQ(folder.GroupCount(), Folder::kMaxGroups);

  // A key without a group is never held back by its family once the cap is
  // reached; a non-family line in between keeps the run check out of it.
  const std::string fresh = "Enumerated many displays";
  EXPECT_EQ(folder.Process(fresh, FoldAt(1)), LineList{fresh});
  EXPECT_EQ(folder.Process("break", FoldAt(1)), LineList{"break"});
  EXPECT_EQ(folder.Process(fresh, FoldAt(2)), LineList{fresh});
  EXPECT_EQ(folder.GroupCount(), Folder::kMaxGroups);

  // Keys that have a group still fold.
  const std::string old = "Enumerated 7 displays";
  EXPECT_EQ(folder.Process(old, FoldAt(3)), LineList{old});
  EXPECT_EQ(folder.Process("break", FoldAt(3)), LineList{"break"});
  EXPECT_EQ(folder.Process(old, FoldAt(4)), LineList{});
}

}  // namespace
}  // namespace qv::diaglog
