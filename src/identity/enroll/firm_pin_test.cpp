#include <gtest/gtest.h>

#include "identity/enroll/types.h"

namespace qv::enroll {
namespace {

// 43 characters of base64url for 32 bytes, 22 for 16 bytes (the last
// character carries only as many bits as remain).
constexpr std::string_view kPinFP = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kFP2 = "_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-8";
constexpr std::string_view kPinNonce = "AAECAwQFBgcICQoLDA0ODw";

TEST(ParseFirmPinTest, Table) {
  const struct {
    const char* name;
    std::string_view jf, js, jh, jn;
    bool acceptable;
    bool has_pin;
    std::uint64_t seq;
  } kCases[] = {
      {"all absent", "", "", "", "", true, false, 0},
      {"complete", kPinFP, "1", kFP2, kPinNonce, true, true, 1},
      {"largest seq", kPinFP, "9007199254740991", kPinFP, kPinNonce, true, true, 9007199254740991u},
      {"seq 2^53", kPinFP, "9007199254740992", kPinFP, kPinNonce, false, false, 0},
      {"seq 0", kPinFP, "0", kPinFP, kPinNonce, false, false, 0},
      {"seq with leading zero", kPinFP, "007", kPinFP, kPinNonce, false, false, 0},
      {"seq with sign", kPinFP, "+7", kPinFP, kPinNonce, false, false, 0},
      {"seq of 17 digits", kPinFP, "10000000000000000", kPinFP, kPinNonce, false, false, 0},
      {"seq not a number", kPinFP, "7a", kPinFP, kPinNonce, false, false, 0},
      {"only firm", kPinFP, "", "", "", false, false, 0},
      {"no nonce", kPinFP, "3", kPinFP, "", false, false, 0},
      {"fp of 42", kPinFP.substr(1), "3", kPinFP, kPinNonce, false, false, 0},
      {"fp with plus", "+AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "3", kPinFP, kPinNonce, false,
       false, 0},
      // The last character of 43 may only carry 4 bits; "9" sets a spare bit.
      {"fp not canonical", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", "3", kPinFP, kPinNonce,
       false, false, 0},
      {"nonce not canonical", kPinFP, "3", kPinFP, "AAECAwQFBgcICQoLDA0ODx", false, false, 0},
      {"nonce of 23", kPinFP, "3", kPinFP, "AAECAwQFBgcICQoLDA0ODwA", false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FirmPinParse got = ParseFirmPin(c.jf, c.js, c.jh, c.jn);
    EXPECT_EQ(got.acceptable, c.acceptable);
    ASSERT_EQ(got.pin.has_value(), c.has_pin);
    if (c.has_pin) {
      EXPECT_EQ(got.pin->firm, c.jf);
      EXPECT_EQ(got.pin->seq, c.seq);
      EXPECT_EQ(got.pin->head, c.jh);
      EXPECT_EQ(got.pin->nonce, c.jn);
    }
  }
}

}  // namespace
}  // namespace qv::enroll
