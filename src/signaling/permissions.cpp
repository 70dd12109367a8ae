#include "signaling/permissions.h"

#include <algorithm>

namespace qv::signaling {
namespace {

// The lists are a handful of words: a linear search beats building sets.
bool Holds(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::vector<std::string> IntersectPermissions(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second) {
  std::vector<std::string> out;
  for (const std::string& word : first) {
    if (Holds(second, word) && !Holds(out, word)) out.push_back(word);
  }
  return out;
}

bool PermissionsSubset(const std::vector<std::string>& first,
                       const std::vector<std::string>& second) {
  return std::all_of(first.begin(), first.end(),
                     [&](const std::string& word) { return Holds(second, word); });
}

}  // namespace qv::signaling
