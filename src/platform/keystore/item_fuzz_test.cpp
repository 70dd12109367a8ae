// The key-store item fuzz entry point, built into the ordinary tests and fed
// a table of item files; it aborts when Read does not hand back exactly the
// file's bytes, or refuse one longer than the cap.
#define QV_FUZZ_NO_ENTRY_POINT
#include "platform/keystore/item_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::platform {
namespace {

TEST(ItemFuzzTest, NastyItemsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      "\x00"s,
      "\x00{\"v\":1}"s,
      "\x7f\x00\x00\xff"s,
      "\x80"s,        // cap less 63, all zero bytes
      "\xbfitem"s,    // exactly the cap
      "\xc0item"s,    // one byte over
      "\xffitem\n"s,  // 64 over
      "\xbf\x00\x01\x02"s,
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzItem(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
  // The harness really reaches both sides of the cap.
  EXPECT_EQ(fuzz::ItemOf("\xbfitem"s).size(), kMaxKeyItemBytes);
  EXPECT_EQ(fuzz::ItemOf("\xc0item"s).size(), kMaxKeyItemBytes + 1);
}

}  // namespace
}  // namespace qv::platform
