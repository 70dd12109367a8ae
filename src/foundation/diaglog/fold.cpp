#include "foundation/diaglog/fold.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/format.h"

namespace qv::diaglog {
namespace {

struct Family {
  std::string_view name;
  bool normalise_digits;  // numbers vary from line to line and say little
};

// Prefix families in the order they are tested; the pattern family comes last.
constexpr std::array<Family, 4> kPrefixFamilies = {{
    {"[GCC] Target bitrate changed", true},
    {"[GCC] Bandwidth estimate", true},
    {"[REPAIR]", true},
    {"Enumerated ", false},
}};
constexpr Family kMonitorFamily = {"monitor", false};
static_assert(Folder::kFamilies == kPrefixFamilies.size() + 1);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RE2's and the log's \s: tab, newline, form feed, carriage return, blank.
bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ^\s*Monitor [0-9]+:
bool IsMonitorLine(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  constexpr std::string_view kWord = "Monitor ";
  if (text.substr(i, kWord.size()) != kWord) return false;
  i += kWord.size();
  const std::size_t digits = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i > digits && i < text.size() && text[i] == ':';
}

// Index into the families (kPrefixFamilies, then the monitor family).
std::optional<std::size_t> FamilyIndex(std::string_view text) {
  for (std::size_t i = 0; i < kPrefixFamilies.size(); ++i) {
    if (text.starts_with(kPrefixFamilies[i].name)) return i;
  }
  if (IsMonitorLine(text)) return kPrefixFamilies.size();
  return std::nullopt;
}

const Family& FamilyAt(std::size_t index) {
  return index < kPrefixFamilies.size() ? kPrefixFamilies[index] : kMonitorFamily;
}

std::string DigitRunsToHash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (IsDigit(text[i])) {
      out += '#';
      while (i < text.size() && IsDigit(text[i])) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void SortBytes(std::vector<std::string>& lines) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned, so non-ASCII sorts after ASCII as in a byte-wise compare.
  std::sort(lines.begin(), lines.end());
}

}  // namespace

std::string_view CutTimePrefix(std::string_view line) {
  // ^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)? followed by a blank
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  if (line.size() <= kShape.size()) return line;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return line;
  }
  std::size_t i = kShape.size();
  if (line[i] == '.') {
    const std::size_t digits = ++i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i == digits) return line;
  }
  if (i >= line.size() || line[i] != ' ') return line;
  return line.substr(i + 1);
}

std::optional<std::string_view> FoldFamily(std::string_view text) {
  auto index = FamilyIndex(text);
  if (!index) return std::nullopt;
  return FamilyAt(*index).name;
}

std::string Folder::Summary(const Group& group) {
  return Sprintf("[DIAGLOG] folded %d similar lines %q last=%q", group.count, group.template_text,
                 group.last);
}

std::vector<std::string> Folder::Process(std::string_view line, Time t) {
  const std::string_view text = CutTimePrefix(line);
  if (run_ && run_->template_text == text) {
    ++run_->count;
    run_->last = line;
    if (!Expired(*run_, t)) return {};
    // The line itself is in this count.
    std::vector<std::string> out{Summary(*run_)};
    run_->count = 0;
    run_->window_at = t;
    return out;
  }

  std::vector<std::string> out;
  if (run_) {
    if (run_->count > 0) out.push_back(Summary(*run_));
    run_.reset();
  }
  bool kept = true;
  if (auto family = FamilyIndex(text)) {
    std::vector<std::string> step = FamilyStep(*family, line, text, t);
    kept = !step.empty();
    for (std::string& s : step) out.push_back(std::move(s));
  } else {
    out.emplace_back(line);
  }
  if (kept) run_ = Group{std::string(text), 0, std::string(line), t};
  return out;
}

std::vector<std::string> Folder::FamilyStep(std::size_t family, std::string_view line,
                                            std::string_view text, Time t) {
  std::string key = FamilyAt(family).normalise_digits ? DigitRunsToHash(text) : std::string(text);
  std::optional<std::string>& seen = last_seen_[family];
  auto group = groups_.find(key);

  if (seen == key) {
    if (group == groups_.end()) {
      if (groups_.size() < kMaxGroups) {
        groups_.emplace(key, Group{key, 0, std::string(line), t});
      }
      return {std::string(line)};
    }
    Group& g = group->second;
    ++g.count;
    g.last = line;
    if (!Expired(g, t)) return {};
    std::vector<std::string> out{Summary(g)};
    g.count = 0;
    g.window_at = t;
    return out;
  }

  std::vector<std::string> out;
  if (group != groups_.end()) {
    Group& g = group->second;
    // The key came back to a group whose earlier lines were held back and
    // not yet summarised (the family went A, A, B, A within a window):
    // report them before the new window starts, or they would vanish from
    // every count.
    if (g.count > 0) out.push_back(Summary(g));
    g.count = 0;
    g.window_at = t;
    g.last = line;
  } else if (groups_.size() < kMaxGroups) {
    groups_.emplace(key, Group{key, 0, std::string(line), t});
  }
  seen = std::move(key);
  out.emplace_back(line);
  return out;
}

std::vector<std::string> Folder::FlushExpired(Time now) {
  std::vector<std::string> out;
  auto take = [&](Group& g) {
    if (g.count <= 0 || !Expired(g, now)) return;
    out.push_back(Summary(g));
    g.count = 0;
    g.window_at = now;
  };
  for (auto& [key, g] : groups_) take(g);
  if (run_) take(*run_);
  SortBytes(out);
  return out;
}

std::vector<std::string> Folder::PendingSummaries() const {
  std::vector<std::string> out;
  for (const auto& [key, g] : groups_) {
    if (g.count > 0) out.push_back(Summary(g));
  }
  if (run_ && run_->count > 0) out.push_back(Summary(*run_));
  SortBytes(out);
  return out;
}

std::vector<std::string> Folder::Flush(Time /*now*/) {
  std::vector<std::string> out = PendingSummaries();
  for (auto& [key, g] : groups_) g.count = 0;
  if (run_) run_->count = 0;
  return out;
}

}  // namespace qv::diaglog
