// The repeat folder: holds back floods of similar log lines and stands one
// summary line in for them at most once per 10-second window, so the ring and
// the files keep the count without the flood.
//
// Not thread-safe and holds no lock of its own: the pipeline calls every
// method under sink.mu. Reads no clock; every time is passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::diaglog {

class Folder {
 public:
  using Time = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::size_t kMaxGroups = 512;
  static constexpr std::size_t kFamilies = 5;

  // Takes one redacted line stamped `t`; returns the lines to keep, in order:
  // none, the line itself, a summary in its place, or summaries followed by
  // the line.
  std::vector<std::string> Process(std::string_view line, Time t);

  // Summaries of the groups and the run whose window has run out by `now`,
  // sorted in byte order; each of those starts a new window at `now`.
  std::vector<std::string> FlushExpired(Time now);

  // Summaries of every group and the run with lines held back, sorted in byte
  // order. Changes nothing, so a snapshot may ask as often as it likes.
  std::vector<std::string> PendingSummaries() const;

  // What PendingSummaries returns, with those counts reset; for closing.
  // Windows are left as they are, so `now` only keeps the call's shape.
  std::vector<std::string> Flush(Time now);

  std::size_t GroupCount() const { return groups_.size(); }

 private:
  struct Group {
    std::string template_text;  // the family key, or a run's unprefixed text
    std::int64_t count = 0;     // lines held back since the last summary
    std::string last;           // last line counted or seen, time prefix kept
    Time window_at;
  };

  // What the family step makes of one family line.
  std::vector<std::string> FamilyStep(std::size_t family, std::string_view line,
                                      std::string_view text, Time t);
  static std::string Summary(const Group& group);
  static bool Expired(const Group& group, Time t) { return t - group.window_at >= kWindow; }

  std::unordered_map<std::string, Group> groups_;  // by family key; never shrinks
  // Key of each family's most recent line, by family index.
  std::array<std::optional<std::string>, kFamilies> last_seen_;
  std::optional<Group> run_;
};

// The family of a line's text (time prefix already cut): one of "[GCC] Target
// bitrate changed", "[GCC] Bandwidth estimate", "[REPAIR]", "Enumerated " or
// "monitor"; nullopt for lines of no family.
std::optional<std::string_view> FoldFamily(std::string_view text);

// `line` without the standard logger's "2006/01/02 15:04:05[.frac] " prefix;
// the whole line when it has none.
std::string_view CutTimePrefix(std::string_view line);

}  // namespace qv::diaglog
