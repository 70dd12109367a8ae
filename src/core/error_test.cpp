#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Error& ErrNoKey() {
  static const Error err = Error::New("hostkey: no key");
  return err;
}

struct KeychainStatus {
  int status;
};

TEST(ErrorTest, IdentitySurvivesWrapping) {
  const Error other = Error::New("hostkey: no key");  // same text, new identity
  const Error once = Error::Wrap("hostkey: load: hostkey: no key", {ErrNoKey()});
  const Error twice = Error::Wrap("outer: " + once.Text(), {once});
  const Error pair = Error::Wrap("a: b", {other, twice});
  const Error joined = Error::Join({Error::New("x"), pair});

  EXPECT_TRUE(Is(ErrNoKey(), ErrNoKey()));
  EXPECT_FALSE(Is(other, ErrNoKey()));
  EXPECT_TRUE(Is(once, ErrNoKey()));
  EXPECT_TRUE(Is(twice, ErrNoKey()));
  EXPECT_TRUE(Is(pair, ErrNoKey()));
  EXPECT_TRUE(Is(pair, other));
  EXPECT_TRUE(Is(joined, ErrNoKey()));
  EXPECT_FALSE(Is(ErrNoKey(), once));  // wrapping is one-way
}

TEST(ErrorTest, JoinSeparatesTextsWithLineFeeds) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  EXPECT_EQ(Error::Join({a, b}).Text(), "first\nsecond");
  EXPECT_TRUE(Error::Join({a}).SameAs(a));
  EXPECT_EQ(Error::Join({Error::New(""), b}).Text(), "\nsecond");
}

TEST(ErrorTest, AsFindsTypedValueThroughWrapping) {
  const Error typed =
      Error::WithValue("hostkey: keychain read: OSStatus -25300", KeychainStatus{-25300});
  const Error wrapped = Error::Wrap("load: " + typed.Text(), {Error::New("x"), typed});
  const KeychainStatus* got = As<KeychainStatus>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->status, -25300);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<KeychainStatus>(ErrNoKey()), nullptr);
}

TEST(ErrorTest, ResultCarriesError) {
  auto fails = []() -> Result<int> { return Fail(ErrNoKey()); };
  auto got = fails();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNoKey()));
  EXPECT_EQ(got.error().Text(), "hostkey: no key");
}

}  // namespace
}  // namespace qv
