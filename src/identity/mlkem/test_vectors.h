// Reading the known-answer files under testdata/ (tests only).
//
// A file is groups of "name = hex-or-decimal" lines separated by blank
// lines; lines starting with "#" are comments.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec.h"

namespace qv::mlkem::testing {

using Group = std::map<std::string, std::string>;

inline std::vector<Group> ReadVectorFile(const std::string& name) {
  std::ifstream in(std::string(QV_MLKEM_TESTDATA) + "/" + name);
  std::vector<Group> groups;
  Group current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!current.empty()) groups.push_back(std::move(current));
      current.clear();
      continue;
    }
    current[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

inline std::vector<std::uint8_t> Hex(const std::string& text) {
  auto decoded = HexDecode(text);
  if (!decoded) return {};
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

template <class Bytes>
std::string ToHex(const Bytes& bytes) {
  return HexEncode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

}  // namespace qv::mlkem::testing
