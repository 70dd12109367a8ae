// The fuzz entry point, built into the ordinary tests and fed a table of
// nasty scripts; it aborts when an answer breaks the responder's promises.
#include "rtc/nack/nack_fuzz.cc"

#include <gtest/gtest.h>

#include <random>

namespace qv::rtc::nack {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(NackFuzzTest, NastyScriptsKeepTheResponderHonest) {
  // Header: capacity/4, max_age/8ms, max_burst, ssrcs, budget/8 (2 bytes),
  // budget on/off; then ops (kind << 2 | ssrc, ms, ...).
  const struct {
    const char* name;
    std::vector<uint8_t> in;
  } kCases[] = {
      {"empty", {}},
      {"header only", Bytes({128, 125, 64, 1, 0, 100, 1})},
      {"nack before any send",
       Bytes({128, 125, 64, 1, 0, 100, 1, 0x04, 0, 3, 0, 1, 0, 2, 0xff, 0xff})},
      {"send across the wrap then nack it all",
       Bytes({128, 0, 255, 1, 0xff, 0xff, 1, 0x00, 0, 0xff, 0xf0, 40, 7, 0x08, 0, 0xff, 0xf0, 7})},
      {"flood beyond a tiny budget", Bytes({128, 125,  255, 1, 0, 20, 1,    0x00, 0, 0, 0, 255,
                                            60,  0x08, 0,   0, 0, 7,  0x08, 1,    0, 0, 7})},
      {"zero capacity and zero burst",
       Bytes({0, 0, 0, 0, 0, 0, 1, 0x00, 0, 0, 5, 10, 1, 0x04, 0, 2, 0, 5, 0, 6})},
      {"repeats in one list", Bytes({16, 125, 8, 1, 1, 0, 0, 0x00, 0, 0, 1, 5, 9, 0x04,
                                     0,  6,   0, 1, 0, 1, 0, 1,    0, 2, 0, 2, 0, 1})},
      {"remove a stream, then nack it", Bytes({16, 125,  8, 1,  1, 0,    0,    0x00, 0, 0, 1, 5,
                                               9,  0x0c, 0, 10, 0, 0xff, 0x04, 0,    1, 0, 1})},
      {"every ssrc past the cap",
       Bytes({16, 125, 8, 0,    1, 0, 0, 0x00, 0, 0,    1, 1, 1, 0x01, 0, 0,
              1,  1,   1, 0x02, 0, 0, 1, 1,    1, 0x03, 0, 0, 1, 1,    1})},
      {"truncated op", Bytes({16, 125, 8, 1, 1, 0, 1, 0x04, 0, 200})},
      {"all ones", std::vector<uint8_t>(4096, 0xff)},
      {"all zeros", std::vector<uint8_t>(4096, 0x00)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(c.in.data(), c.in.size()), 0);
  }
}

TEST(NackFuzzTest, RandomScripts) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> in(rng() % 2048);
    for (auto& b : in) b = uint8_t(rng());
    EXPECT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::rtc::nack
