#include "foundation/codesign/codesign.h"

#include <gtest/gtest.h>

namespace qv::codesign {
namespace {

TEST(DigestTableTest, MapsTheThreeSHA2Identifiers) {
  const struct {
    const char* oid;
    std::optional<Digest> want;
  } kCases[] = {
      {"2.16.840.1.101.3.4.2.1", Digest::kSHA256},
      {"2.16.840.1.101.3.4.2.2", Digest::kSHA384},
      {"2.16.840.1.101.3.4.2.3", Digest::kSHA512},
      {"2.16.840.1.101.3.4.2.4", std::nullopt},  // SHA-224
      {"1.3.14.3.2.26", std::nullopt},           // SHA-1
      {"2.16.840.1.101.3.4.2.1 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(DigestForOID(c.oid), c.want);
  }
  EXPECT_EQ(DigestAlgorithms().size(), 3u);
}

TEST(UntrustedTest, WrapsTheSentinel) {
  EXPECT_EQ(ErrUntrusted().Text(), "the update image is not signed by the expected publisher");
  EXPECT_EQ(ErrNoSignature().Text(),
            "the update image is not signed by the expected publisher: no embedded signature");
  EXPECT_TRUE(Is(ErrNoSignature(), ErrUntrusted()));
  EXPECT_TRUE(ErrNoSignature().SameAs(ErrNoSignature())) << "prepared once";

  const Error err = Untrusted("signer %q, chain depth %d", "Other Corp", 3);
  EXPECT_EQ(err.Text(),
            "the update image is not signed by the expected publisher: signer \"Other Corp\", "
            "chain depth 3");
  EXPECT_TRUE(Is(err, ErrUntrusted()));
  EXPECT_FALSE(Is(err, ErrNoSignature()));
  EXPECT_FALSE(Is(Error::New(ErrUntrusted().Text()), ErrUntrusted())) << "identity, not text";
}

}  // namespace
}  // namespace qv::codesign
