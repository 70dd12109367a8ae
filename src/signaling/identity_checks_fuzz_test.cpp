// The identity checks' fuzz entry point, built into the ordinary tests and
// fed a table of nasty names and addresses; it aborts when a check lets
// through what it must not or contradicts itself.
#define QV_FUZZ_NO_ENTRY_POINT
#include "signaling/identity_checks_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::signaling {
namespace {

TEST(IdentityChecksFuzzTest, NastyInputsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      " ",
      "\0"s,
      "Alice Smith",
      "ann@example.com",
      "a@b@c.d",
      "\xff\xfe\xfd",
      "\xed\xa0\x80\xed\xb0\x80",  // an encoded surrogate pair
      "\xf4\x90\x80\x80",          // above U+10FFFF
      "\xc0\xaf",                  // overlong
      "e\xcc\x81\xcc\x82\xcc\x83\xcc\x84",
      "\xe2\x80\xae\xe2\x80\xad\xe2\x81\xa6",
      "\xe3\x85\xa4\xe2\xa0\x80\xe1\x85\x9f",
      std::string(70, 'a') + " b",
      std::string(63, 'a') + "\xe3\x80\x80" + std::string(5, 'b'),
      std::string(39, 'x') + "  " + std::string(10, 'y'),
      std::string(300, '\x01') + "Zoe",
      "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92",  // fullwidth digits
      "P\xd0\xb0ypal",
      "\xef\xac\x80\xef\xac\x81",  // ligatures that NFKC expands
      "\xef\xb7\xba",              // a ligature NFKC makes 18 code points
      std::string(64, 'a') + "@" + std::string(63, 'b') + ".cc",
      "x.!#$%&'*+/=?^_`{|}~-@x.com",
      std::string(5000, '\xcc') + std::string(5000, '\x81'),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 80));
    EXPECT_EQ(fuzz::FuzzIdentityChecks(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::signaling
