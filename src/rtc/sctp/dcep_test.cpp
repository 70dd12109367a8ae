#include "rtc/sctp/dcep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::rtc::sctp {
namespace {

std::vector<uint8_t> DcepBytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> DcepConcat(std::vector<uint8_t> a, std::string_view tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

DcepOpen Open(bool ordered, DcepReliability reliability, uint32_t parameter, std::string label,
              std::string protocol) {
  DcepOpen open;
  open.ordered = ordered;
  open.reliability = reliability;
  open.reliability_parameter = parameter;
  open.label = std::move(label);
  open.protocol = std::move(protocol);
  return open;
}

TEST(DcepTest, ParsesExactMessagesOnly) {
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<DcepMessage> want;  // nullopt: refused
  } kCases[] = {
      {"ACK", DcepBytes({0x02}), DcepAck{}},
      {"reliable ordered OPEN",
       DcepConcat(DcepBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0, 3}), "chatp/1"),
       Open(true, DcepReliability::kReliable, 0, "chat", "p/1")},
      {"unordered, no retransmissions (control_fast)",
       DcepConcat(DcepBytes({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 12, 0, 0}), "control_fast"),
       Open(false, DcepReliability::kRetransmits, 0, "control_fast", "")},
      {"ordered, timed",
       DcepConcat(DcepBytes({0x03, 0x02, 0x01, 0x00, 0, 0, 0x01, 0xf4, 0, 1, 0, 0}), "t"),
       Open(true, DcepReliability::kLifetime, 500, "t", "")},
      {"reliable: the parameter is ignored",
       DcepBytes({0x03, 0x00, 0x01, 0x00, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}),
       Open(true, DcepReliability::kReliable, 0, "", "")},
      {"empty", {}, std::nullopt},
      {"unknown type", DcepBytes({0x04}), std::nullopt},
      {"ACK with a tail", DcepBytes({0x02, 0x00}), std::nullopt},
      {"OPEN header cut short", DcepBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0}),
       std::nullopt},
      {"label runs past the end",
       DcepConcat(DcepBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0}), "chat"),
       std::nullopt},
      {"bytes left after the protocol",
       DcepConcat(DcepBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0, 1}), "abc"),
       std::nullopt},
      {"largest lengths, nothing behind them",
       DcepBytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), std::nullopt},
      {"unknown reliability", DcepBytes({0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),
       std::nullopt},
      {"unknown flag bits", DcepBytes({0x03, 0x40, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}),
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDcep(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrMalformedDcep()));
    }
  }
}

TEST(DcepTest, OpenSurvivesARoundTrip) {
  const DcepOpen kCases[] = {
      Open(true, DcepReliability::kReliable, 0, "pq", ""),
      Open(false, DcepReliability::kRetransmits, 0, "control_fast", ""),
      Open(false, DcepReliability::kLifetime, 65535, std::string(300, 'l'), "proto"),
      Open(true, DcepReliability::kRetransmits, 0xffffffff, "", std::string(65535, 'p')),
  };
  for (const auto& open : kCases) {
    SCOPED_TRACE(open.label.substr(0, 20));
    auto bytes = SerializeDcepOpen(open);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 12 + open.label.size() + open.protocol.size());
    auto back = ParseDcep(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<DcepOpen>(*back), open);
  }
  EXPECT_EQ(SerializeDcepAck(), DcepBytes({0x02}));
}

TEST(DcepTest, OpenRefusesFieldsItsLengthsCannotCarry) {
  EXPECT_FALSE(
      SerializeDcepOpen(Open(true, DcepReliability::kReliable, 0, std::string(65536, 'x'), ""))
          .has_value());
  EXPECT_FALSE(
      SerializeDcepOpen(Open(true, DcepReliability::kReliable, 0, "", std::string(65536, 'x')))
          .has_value());
}

}  // namespace
}  // namespace qv::rtc::sctp
