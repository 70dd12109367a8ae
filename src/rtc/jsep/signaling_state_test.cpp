#include "rtc/jsep/signaling_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/format.h"

namespace qv::rtc::jsep {
namespace {

using S = SignalingState;
using T = SdpType;
constexpr bool kLocal = true;
constexpr bool kRemote = false;

// Every (state, side, type) of the W3C signaling-state machine: 6 x 2 x 4.
struct Row {
  S from;
  bool local;
  T type;
  std::optional<S> want;  // nullopt: refused
};
constexpr Row kTable[] = {
    // stable: only offers start a negotiation.
    {S::kStable, kLocal, T::kOffer, S::kHaveLocalOffer},
    {S::kStable, kLocal, T::kPranswer, std::nullopt},
    {S::kStable, kLocal, T::kAnswer, std::nullopt},
    {S::kStable, kLocal, T::kRollback, std::nullopt},
    {S::kStable, kRemote, T::kOffer, S::kHaveRemoteOffer},
    {S::kStable, kRemote, T::kPranswer, std::nullopt},
    {S::kStable, kRemote, T::kAnswer, std::nullopt},
    {S::kStable, kRemote, T::kRollback, std::nullopt},
    // have-local-offer: re-offer, their (provisional) answer, or withdraw.
    {S::kHaveLocalOffer, kLocal, T::kOffer, S::kHaveLocalOffer},
    {S::kHaveLocalOffer, kLocal, T::kPranswer, std::nullopt},
    {S::kHaveLocalOffer, kLocal, T::kAnswer, std::nullopt},
    {S::kHaveLocalOffer, kLocal, T::kRollback, S::kStable},
    {S::kHaveLocalOffer, kRemote, T::kOffer, std::nullopt},
    {S::kHaveLocalOffer, kRemote, T::kPranswer, S::kHaveRemotePranswer},
    {S::kHaveLocalOffer, kRemote, T::kAnswer, S::kStable},
    {S::kHaveLocalOffer, kRemote, T::kRollback, S::kStable},
    // have-remote-offer: the mirror image.
    {S::kHaveRemoteOffer, kLocal, T::kOffer, std::nullopt},
    {S::kHaveRemoteOffer, kLocal, T::kPranswer, S::kHaveLocalPranswer},
    {S::kHaveRemoteOffer, kLocal, T::kAnswer, S::kStable},
    {S::kHaveRemoteOffer, kLocal, T::kRollback, S::kStable},
    {S::kHaveRemoteOffer, kRemote, T::kOffer, S::kHaveRemoteOffer},
    {S::kHaveRemoteOffer, kRemote, T::kPranswer, std::nullopt},
    {S::kHaveRemoteOffer, kRemote, T::kAnswer, std::nullopt},
    {S::kHaveRemoteOffer, kRemote, T::kRollback, S::kStable},
    // have-local-pranswer: another provisional answer or the final one.
    {S::kHaveLocalPranswer, kLocal, T::kOffer, std::nullopt},
    {S::kHaveLocalPranswer, kLocal, T::kPranswer, S::kHaveLocalPranswer},
    {S::kHaveLocalPranswer, kLocal, T::kAnswer, S::kStable},
    {S::kHaveLocalPranswer, kLocal, T::kRollback, std::nullopt},
    {S::kHaveLocalPranswer, kRemote, T::kOffer, std::nullopt},
    {S::kHaveLocalPranswer, kRemote, T::kPranswer, std::nullopt},
    {S::kHaveLocalPranswer, kRemote, T::kAnswer, std::nullopt},
    {S::kHaveLocalPranswer, kRemote, T::kRollback, std::nullopt},
    // have-remote-pranswer: the mirror image.
    {S::kHaveRemotePranswer, kLocal, T::kOffer, std::nullopt},
    {S::kHaveRemotePranswer, kLocal, T::kPranswer, std::nullopt},
    {S::kHaveRemotePranswer, kLocal, T::kAnswer, std::nullopt},
    {S::kHaveRemotePranswer, kLocal, T::kRollback, std::nullopt},
    {S::kHaveRemotePranswer, kRemote, T::kOffer, std::nullopt},
    {S::kHaveRemotePranswer, kRemote, T::kPranswer, S::kHaveRemotePranswer},
    {S::kHaveRemotePranswer, kRemote, T::kAnswer, S::kStable},
    {S::kHaveRemotePranswer, kRemote, T::kRollback, std::nullopt},
    // closed: nothing.
    {S::kClosed, kLocal, T::kOffer, std::nullopt},
    {S::kClosed, kLocal, T::kPranswer, std::nullopt},
    {S::kClosed, kLocal, T::kAnswer, std::nullopt},
    {S::kClosed, kLocal, T::kRollback, std::nullopt},
    {S::kClosed, kRemote, T::kOffer, std::nullopt},
    {S::kClosed, kRemote, T::kPranswer, std::nullopt},
    {S::kClosed, kRemote, T::kAnswer, std::nullopt},
    {S::kClosed, kRemote, T::kRollback, std::nullopt},
};

TEST(SignalingStateTest, FollowsTheWholeTable) {
  for (const Row& row : kTable) {
    const std::string name =
        Sprintf("%s %s %s", ToString(row.from), row.local ? "local" : "remote", ToString(row.type));
    SCOPED_TRACE(name);
    auto got = Apply(row.from, row.local, row.type);
    ASSERT_EQ(got.has_value(), row.want.has_value())
        << (got ? std::string(ToString(*got)) : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrInvalidState()));
      EXPECT_EQ(got.error().Text(),
                Sprintf("jsep: cannot set %s %s in state %s", row.local ? "local" : "remote",
                        ToString(row.type), ToString(row.from)));
    }
  }
}

TEST(SignalingStateTest, TableCoversEveryCombinationOnce) {
  constexpr int kStates = 6, kSides = 2, kTypes = 4;
  bool seen[kStates][kSides][kTypes] = {};
  for (const Row& row : kTable) {
    bool& cell = seen[static_cast<int>(row.from)][row.local ? 1 : 0][static_cast<int>(row.type)];
    EXPECT_FALSE(cell) << "duplicate row";
    cell = true;
  }
  for (auto& state : seen) {
    for (auto& side : state) {
      for (bool cell : side) EXPECT_TRUE(cell);
    }
  }
}

TEST(SignalingStateTest, ErrorTextsAreTheW3COnes) {
  auto got = Apply(S::kStable, kLocal, T::kAnswer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "jsep: cannot set local answer in state stable");
  got = Apply(S::kHaveRemotePranswer, kRemote, T::kRollback);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "jsep: cannot set remote rollback in state have-remote-pranswer");
}

TEST(SignalingStateTest, FullNegotiationsEndStable) {
  const struct {
    const char* name;
    std::vector<std::pair<bool, T>> steps;
  } kCases[] = {
      {"we offer", {{kLocal, T::kOffer}, {kRemote, T::kAnswer}}},
      {"they offer with a pranswer",
       {{kRemote, T::kOffer},
        {kLocal, T::kPranswer},
        {kLocal, T::kPranswer},
        {kLocal, T::kAnswer}}},
      {"glare resolved by rollback",
       {{kLocal, T::kOffer}, {kLocal, T::kRollback}, {kRemote, T::kOffer}, {kLocal, T::kAnswer}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    S state = S::kStable;
    for (auto [local, type] : c.steps) {
      auto next = Apply(state, local, type);
      ASSERT_TRUE(next) << next.error().Text();
      state = *next;
    }
    EXPECT_EQ(state, S::kStable);
  }
}

TEST(SignalingStateTest, StateTexts) {
  const struct {
    S state;
    std::string_view text;
  } kCases[] = {
      {S::kStable, "stable"},
      {S::kHaveLocalOffer, "have-local-offer"},
      {S::kHaveRemoteOffer, "have-remote-offer"},
      {S::kHaveLocalPranswer, "have-local-pranswer"},
      {S::kHaveRemotePranswer, "have-remote-pranswer"},
      {S::kClosed, "closed"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ToString(c.state), c.text);
}

TEST(SdpTypeTest, ParsesExactlyTheFourNames) {
  const struct {
    std::string_view text;
    std::optional<T> want;
  } kCases[] = {
      {"offer", T::kOffer},       {"pranswer", T::kPranswer},    {"answer", T::kAnswer},
      {"rollback", T::kRollback}, {"Offer", std::nullopt},       {"", std::nullopt},
      {"answer ", std::nullopt},  {"provisional", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseSdpType(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(ToString(*got), c.text);
    }
  }
}

TEST(SdpTypeTest, UnknownTypeErrorIsShort) {
  const std::string hostile(100000, 'x');
  auto got = ParseSdpType(hostile);
  ASSERT_FALSE(got);
  EXPECT_LT(got.error().Text().size(), 100u);
  EXPECT_TRUE(got.error().Text().starts_with("jsep: unknown description type \"xxx"));
}

}  // namespace
}  // namespace qv::rtc::jsep
