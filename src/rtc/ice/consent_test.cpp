#include "rtc/ice/consent.h"

#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include <cstring>
#include <string>

namespace qv::rtc::ice {
namespace {

using namespace std::chrono_literals;

struct Key {
  std::string username;
  std::string password;
};

// libnice's own STUN agent checks our requests: an oracle we did not write.
bool ValidateWithLibnice(std::vector<uint8_t> msg, const Key& key, StunValidationStatus* status,
                         StunMessage* out) {
  static const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,
                                    STUN_ATTRIBUTE_PRIORITY,
                                    STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                    STUN_ATTRIBUTE_FINGERPRINT,
                                    STUN_ATTRIBUTE_ICE_CONTROLLED,
                                    STUN_ATTRIBUTE_ICE_CONTROLLING,
                                    0};
  static StunAgent agent;
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                  static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                   STUN_AGENT_USAGE_USE_FINGERPRINT));
  StunDefaultValidaterData data{
      reinterpret_cast<uint8_t*>(const_cast<char*>(key.username.data())), key.username.size(),
      reinterpret_cast<uint8_t*>(const_cast<char*>(key.password.data())), key.password.size()};
  static std::vector<uint8_t> keep;
  keep = std::move(msg);
  *status = stun_agent_validate(&agent, out, keep.data(), keep.size(), stun_agent_default_validater,
                                &data);
  return *status == STUN_VALIDATION_SUCCESS;
}

TEST(ConsentRequestTest, LibniceAcceptsOurBindingRequest) {
  const TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    const char* name;
    std::string username;  // odd lengths exercise the attribute padding
    bool controlling;
  } kCases[] = {
      {"controlled", "remU:locU", false},
      {"controlling, padded username", "remoteufrag:lo", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string password = "0123456789abcdef012345";
    auto msg = BuildBindingRequest(id, c.username, password, 0x6e7f1eff, c.controlling, 42);
    StunValidationStatus status{};
    StunMessage parsed{};
    ASSERT_TRUE(ValidateWithLibnice(msg, {c.username, password}, &status, &parsed)) << status;
    EXPECT_EQ(stun_message_get_class(&parsed), STUN_REQUEST);
    EXPECT_EQ(stun_message_get_method(&parsed), STUN_BINDING);
    uint32_t priority = 0;
    EXPECT_EQ(stun_message_find32(&parsed, STUN_ATTRIBUTE_PRIORITY, &priority),
              STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(priority, 0x6e7f1effu);
    uint64_t tie = 0;
    EXPECT_EQ(
        stun_message_find64(
            &parsed, c.controlling ? STUN_ATTRIBUTE_ICE_CONTROLLING : STUN_ATTRIBUTE_ICE_CONTROLLED,
            &tie),
        STUN_MESSAGE_RETURN_SUCCESS);
    EXPECT_EQ(tie, 42u);

    // A wrong password fails integrity; a flipped byte fails the fingerprint.
    EXPECT_FALSE(
        ValidateWithLibnice(msg, {c.username, "wrong-password-0123456"}, &status, &parsed));
    auto flipped = msg;
    flipped[30] ^= 0x01;
    EXPECT_FALSE(ValidateWithLibnice(flipped, {c.username, password}, &status, &parsed));
  }
}

TEST(ConsentRequestTest, ReadsOnlyBindingResponses) {
  const TransactionId id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
  auto response = [&](uint8_t t0, uint8_t t1) {
    std::vector<uint8_t> p = {t0, t1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    p.insert(p.end(), id.begin(), id.end());
    return p;
  };
  auto with_bad_cookie = response(0x01, 0x01);
  with_bad_cookie[4] = 0;
  auto with_bad_length = response(0x01, 0x01);
  with_bad_length[3] = 8;
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    bool want;
  } kCases[] = {
      {"success", response(0x01, 0x01), true},
      {"error", response(0x01, 0x11), true},
      {"request", response(0x00, 0x01), false},
      {"indication", response(0x00, 0x11), false},
      {"bad cookie", with_bad_cookie, false},
      {"length beyond packet", with_bad_length, false},
      {"short", std::vector<uint8_t>(19, 1), false},
      {"dtls", std::vector<uint8_t>(40, 22), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = BindingResponseId(c.packet);
    ASSERT_EQ(got.has_value(), c.want);
    if (got) {
      EXPECT_EQ(*got, id);
    }
  }
}

TEST(LivenessTest, JudgesSilenceAgainstBothTimeouts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  const TransactionId sent = {1};
  const TransactionId other = {2};
  const struct {
    const char* name;
    std::chrono::milliseconds answered_after;  // negative: no answer
    bool answer_is_ours;
    std::chrono::milliseconds judged_after;
    Liveness::Verdict want;
  } kCases[] = {
      {"fresh", -1ms, true, 4999ms, Liveness::Verdict::kAlive},
      {"silent 5 s", -1ms, true, 5000ms, Liveness::Verdict::kDisconnected},
      {"silent 10 s", -1ms, true, 10000ms, Liveness::Verdict::kFailed},
      {"answered late", 4000ms, true, 8999ms, Liveness::Verdict::kAlive},
      {"stranger's answer", 4000ms, false, 8999ms, Liveness::Verdict::kDisconnected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Liveness l(5000ms, 10000ms);
    l.Alive(t0);
    l.Sent(sent);
    if (c.answered_after >= 0ms) {
      EXPECT_EQ(l.Answered(c.answer_is_ours ? sent : other, t0 + c.answered_after),
                c.answer_is_ours);
    }
    EXPECT_EQ(l.Judge(t0 + c.judged_after), c.want);
  }
}

TEST(LivenessTest, AnAnswerCountsOnce) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  Liveness l(1000ms, 2000ms);
  l.Alive(t0);
  const TransactionId id = {7};
  l.Sent(id);
  EXPECT_TRUE(l.Answered(id, t0 + 500ms));
  EXPECT_FALSE(l.Answered(id, t0 + 1900ms));  // a replay proves nothing
  EXPECT_EQ(l.Judge(t0 + 1600ms), Liveness::Verdict::kDisconnected);
}

TEST(LivenessTest, MeasuresTheRoundTripOfTimedChecksOnly) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  Liveness l(1000ms, 2000ms);
  const TransactionId untimed = {1}, first = {2}, second = {3}, stranger = {4};
  l.Sent(untimed);
  l.Sent(first, t0);
  l.Sent(second, t0 + 10ms);
  EXPECT_TRUE(l.Answered(untimed, t0 + 5ms));
  EXPECT_FALSE(l.last_round_trip().has_value());
  EXPECT_FALSE(l.Answered(stranger, t0 + 6ms));
  EXPECT_FALSE(l.last_round_trip().has_value());
  EXPECT_TRUE(l.Answered(second, t0 + 13ms));
  EXPECT_EQ(l.last_round_trip(), std::chrono::nanoseconds(3ms));
  // A late answer to the older check is the latest measurement.
  EXPECT_TRUE(l.Answered(first, t0 + 40ms));
  EXPECT_EQ(l.last_round_trip(), std::chrono::nanoseconds(40ms));
  // After a reset the old measurement still stands; nothing new is pending.
  l.Reset(t0 + 50ms);
  EXPECT_FALSE(l.Answered(first, t0 + 60ms));
  EXPECT_EQ(l.last_round_trip(), std::chrono::nanoseconds(40ms));
}

}  // namespace
}  // namespace qv::rtc::ice
