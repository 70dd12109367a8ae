// The fuzz entry point under the normal build, with a table of nasty inputs.
#include "rtc/dtls/record_fuzz.cc"

#include <gtest/gtest.h>

namespace qv::rtc::dtls::fuzz {
namespace {

// Frames datagrams the way the fuzz input does.
std::vector<uint8_t> Frame(std::initializer_list<std::vector<uint8_t>> datagrams) {
  std::vector<uint8_t> out;
  for (const auto& d : datagrams) {
    out.push_back(static_cast<uint8_t>(d.size() >> 8));
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::vector<uint8_t> FuzzRecord(uint8_t type, uint8_t epoch, std::vector<uint8_t> body,
                                int claimed = -1) {
  const size_t len = claimed >= 0 ? static_cast<size_t>(claimed) : body.size();
  const uint8_t header[] = {type,
                            0xfe,
                            0xfd,
                            0,
                            epoch,
                            0,
                            0,
                            0,
                            0,
                            0,
                            9,
                            static_cast<uint8_t>(len >> 8),
                            static_cast<uint8_t>(len)};
  std::vector<uint8_t> r(sizeof header + body.size());
  std::copy(std::begin(header), std::end(header), r.begin());
  std::copy(body.begin(), body.end(), r.begin() + sizeof header);
  return r;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

TEST(RecordFuzzTest, NastyDatagramsMidHandshake) {
  // A fragment of a handshake message claiming a 16 MiB Certificate.
  std::vector<uint8_t> huge_fragment = {11, 0xff, 0xff, 0xff, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
  // A fragment whose offset lies past the message's end.
  std::vector<uint8_t> past_end = {11, 0, 0, 16, 0, 1, 0xff, 0xff, 0xf0, 0, 0, 4, 1, 2, 3, 4};
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    State want;
  } kCases[] = {
      {"nothing", {}, State::kConnecting},
      {"one odd byte", {7}, State::kConnecting},
      {"length beyond the input", {0xff, 0xff, 22, 0xfe}, State::kConnecting},
      {"empty datagrams", Frame({{}, {}, {}}), State::kConnecting},
      {"truncated record", Frame({FuzzRecord(22, 0, {1, 2}, 500)}), State::kConnecting},
      {"record length 0xffff", Frame({FuzzRecord(22, 0, {}, 0xffff)}), State::kConnecting},
      {"epoch 1 noise", Frame({FuzzRecord(22, 1, Noise(200, 1)), FuzzRecord(20, 1, {1})}),
       State::kConnecting},
      {"noise", Frame({Noise(1400, 2), Noise(3, 3), Noise(60000, 4)}), State::kConnecting},
      {"not DTLS by first byte", Frame({{0, 1, 0, 0}, {128, 96}, {64}}), State::kConnecting},
      {"forged fatal alert", Frame({FuzzRecord(21, 0, {2, 10})}), State::kFailed},
      {"giant handshake fragment", Frame({FuzzRecord(22, 0, huge_fragment)}), State::kFailed},
      {"fragment past the end", Frame({FuzzRecord(22, 0, past_end)}), State::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedServerMidHandshake(c.input), c.want);
    EXPECT_EQ(LLVMFuzzerTestOneInput(c.input.data(), c.input.size()), 0);
  }
}

TEST(RecordFuzzTest, TheClientHelloAgainIsARetransmissionNotAnError) {
  std::vector<uint8_t> input;
  for (const auto& d : GetFixture().client_hello) {
    const auto framed = Frame({d});
    input.insert(input.end(), framed.begin(), framed.end());
  }
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(FeedServerMidHandshake(input), State::kConnecting);
}

}  // namespace
}  // namespace qv::rtc::dtls::fuzz
