// Lookups over built screens for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/screen/screen.h"

namespace qv::desktop::testing {

inline std::vector<std::string> BlockIds(const std::vector<ScreenBlock>& section) {
  std::vector<std::string> ids;
  for (const ScreenBlock& b : section) ids.push_back(b.id);
  return ids;
}

inline std::vector<std::string> ElementIds(const std::vector<ScreenElement>& elements) {
  std::vector<std::string> ids;
  for (const ScreenElement& e : elements) ids.push_back(e.id);
  return ids;
}

inline const ScreenBlock* FindBlock(const Screen& s, std::string_view id) {
  for (const auto* section : {&s.top, &s.middle}) {
    for (const ScreenBlock& b : *section) {
      if (b.id == id) return &b;
    }
  }
  return nullptr;
}

inline const ScreenElement* FindElement(const std::vector<ScreenElement>& elements,
                                        std::string_view id) {
  for (const ScreenElement& e : elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace qv::desktop::testing
