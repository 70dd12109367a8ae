#include "signaling/permissions.h"

#include <gtest/gtest.h>

namespace qv::signaling {
namespace {

using Words = std::vector<std::string>;

TEST(PermissionsTest, IntersectKeepsTheFirstListsOrderOnce) {
  const struct {
    const char* name;
    Words first, second, want;
  } kCases[] = {
      {"duplicates and order",
       {"control", "view", "control", "audio"},
       {"view", "control"},
       {"control", "view"}},
      {"empty second", {"view", "control"}, {}, {}},
      {"empty first", {}, {"view"}, {}},
      {"both empty", {}, {}, {}},
      {"case matters", {"View", "view"}, {"view"}, {"view"}},
      {"unknown words are words", {"teleport", "view"}, {"teleport"}, {"teleport"}},
      {"no common word", {"audio"}, {"view", "control"}, {}},
      {"duplicates in second", {"view"}, {"view", "view"}, {"view"}},
      {"empty word", {"", "view"}, {""}, {""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntersectPermissions(c.first, c.second), c.want);
  }
}

TEST(PermissionsTest, SubsetNeedsEveryWord) {
  const struct {
    const char* name;
    Words first, second;
    bool want;
  } kCases[] = {
      {"empty of anything", {}, {"view"}, true},
      {"empty of empty", {}, {}, true},
      {"one word missing", {"view", "audio"}, {"view", "control"}, false},
      {"all present, other order", {"control", "view"}, {"view", "control", "audio"}, true},
      {"repeats", {"view", "view"}, {"view"}, true},
      {"of empty", {"view"}, {}, false},
      {"case matters", {"VIEW"}, {"view"}, false},
      {"unknown word", {"teleport"}, {"view", "control"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PermissionsSubset(c.first, c.second), c.want);
  }
}

}  // namespace
}  // namespace qv::signaling
