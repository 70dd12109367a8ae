#include "rtc/dtls/records.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

namespace qv::rtc::dtls {
namespace {

std::vector<uint8_t> Rec(uint8_t tag, size_t body) {
  std::vector<uint8_t> r(kRecordHeaderBytes + body, tag);
  r[11] = static_cast<uint8_t>(body >> 8);
  r[12] = static_cast<uint8_t>(body);
  return r;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PackRecordsTest, PacksWholeRecordsUpToTheMtu) {
  const auto a = Rec(1, 50);     // 63 bytes
  const auto b = Rec(2, 100);    // 113
  const auto c = Rec(3, 30);     // 43
  const auto big = Rec(4, 500);  // 513
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    size_t mtu;
    std::vector<std::vector<uint8_t>> want;
  } kCases[] = {
      {"empty", {}, 200, {}},
      {"one record", a, 200, {a}},
      {"three fit", Cat({a, b, c}), 219, {Cat({a, b, c})}},
      {"third does not fit", Cat({a, b, c}), 218, {Cat({a, b}), c}},
      {"each alone", Cat({a, b, c}), 120, {a, b, c}},
      {"oversized record travels alone", Cat({a, big, c}), 200, {a, big, c}},
      {"cut record kept as it is",
       Cat({a, std::vector<uint8_t>(b.begin(), b.begin() + 20)}),
       200,
       {Cat({a, std::vector<uint8_t>(b.begin(), b.begin() + 20)})}},
      {"stray bytes shorter than a header", Cat({a, {9, 9, 9}}), 64, {a, {9, 9, 9}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackRecords(c.stream, c.mtu), c.want);
  }
}

TEST(PackRecordsTest, DemultiplexesByFirstByte) {
  const struct {
    std::vector<uint8_t> packet;
    bool dtls;
  } kCases[] = {
      {{}, false},  {{19}, false}, {{20}, true},   {{22, 1}, true},
      {{63}, true}, {{64}, false}, {{128}, false}, {{0, 1}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.packet.empty() ? -1 : c.packet[0]);
    EXPECT_EQ(LooksLikeDtls(c.packet), c.dtls);
  }
}

TEST(RecordSinkTest, CollectsEveryWriteAndReportsNothingPending) {
  std::vector<uint8_t> out;
  BIO* bio = NewRecordSink(&out);
  ASSERT_NE(bio, nullptr);
  const auto a = Rec(1, 5);
  const auto b = Rec(2, 7);
  EXPECT_EQ(BIO_write(bio, a.data(), static_cast<int>(a.size())), static_cast<int>(a.size()));
  EXPECT_EQ(BIO_write(bio, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
  EXPECT_EQ(BIO_wpending(bio), 0u);
  EXPECT_EQ(BIO_flush(bio), 1);
  EXPECT_EQ(out, Cat({a, b}));
  BIO_free(bio);
}

}  // namespace
}  // namespace qv::rtc::dtls
