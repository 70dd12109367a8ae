#include "foundation/access/refusal.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace qv::access {
namespace {

TEST(RefusalTest, TextAndTypeSurviveWrapping) {
  const Error err = RefusalError("busy");
  EXPECT_EQ(err.Text(), "access: refused: busy");
  const Error wrapped = Errorf("join: %w", err);
  const Refusal* refusal = As<Refusal>(wrapped);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->reason, "busy");
  EXPECT_EQ(refusal->Text(), "access: refused: busy");
  EXPECT_EQ(As<Refusal>(Error::New("access: refused: busy")), nullptr)
      << "recognised by type, not by text";
  EXPECT_EQ(RefusalError("").Text(), "access: refused: ");
}

// Candidates around each shape: the valid forms, every length one off, and
// each position replaced by characters just outside the alphabet.
std::vector<std::string> Candidates() {
  const std::vector<std::string> seeds = {
      std::string(43, 'A'),
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9",
      "1",
      "9",
      "10",
      "1000000000000000",
      "9999999999999999",
      "qvrj_" + std::string(16, 'a') + "_" + std::string(32, 'Z'),
      "qvrj_0123456789-_abcd_ABCDEFGHIJKLMNOPQRSTUVWXYZ-_0123",
      std::string(22, '_'),
      "",
  };
  const std::string outsiders = std::string("=+/. \n\0", 7) + "\x80";
  std::vector<std::string> out;
  for (const auto& seed : seeds) {
    out.push_back(seed);
    out.push_back(seed + "A");
    out.push_back(seed + "0");
    out.push_back(seed + "\n");
    if (!seed.empty()) out.push_back(seed.substr(1));
    if (!seed.empty()) out.push_back(seed.substr(0, seed.size() - 1));
    out.push_back("0" + seed);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      for (char c : outsiders) {
        std::string s = seed;
        s[i] = c;
        out.push_back(s);
      }
      std::string digit = seed;
      digit[i] = '0';
      out.push_back(digit);
      std::string underscore = seed;
      underscore[i] = '_';
      out.push_back(underscore);
    }
  }
  return out;
}

TEST(IdentifierShapeTest, AgreesWithTheRegularExpressions) {
  const struct {
    const char* name;
    const char* pattern;
    bool (*match)(std::string_view);
  } kShapes[] = {
      {"fingerprint", "^[A-Za-z0-9_-]{43}$", IsFingerprint},
      {"sequence", "^[1-9][0-9]{0,15}$", IsSequence},
      {"join token", "^qvrj_[A-Za-z0-9_-]{16}_[A-Za-z0-9_-]{32}$", IsJoinToken},
      {"nonce", "^[A-Za-z0-9_-]{22}$", IsNonce},
  };
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const auto candidates = Candidates();
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const RE2 re(shape.pattern, latin1);
    ASSERT_TRUE(re.ok());
    int matched = 0;
    for (const auto& s : candidates) {
      const bool want = RE2::FullMatch(s, re);
      matched += want ? 1 : 0;
      EXPECT_EQ(shape.match(s), want) << Quote(s);
    }
    EXPECT_GT(matched, 0) << "no candidate of this shape";
  }
}

}  // namespace
}  // namespace qv::access
