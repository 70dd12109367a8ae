// The envelope fuzz entry point under the normal build: every seed is a
// frame whose envelope and payload read, and the readers refuse what they
// must.
#define QV_FUZZ_NO_ENTRY_POINT
#include "signaling/envelope_fuzz.cc"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qv::signaling::fuzz {
namespace {

const std::filesystem::path kSeeds =
    std::filesystem::path(QV_SOURCE_DIR) / "src/signaling/testdata/fuzz/envelope";

std::string ReadSeed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EnvelopeFuzzTest, EverySeedIsAFrameItsTypeReads) {
  std::set<std::string> types;
  for (const auto& entry : std::filesystem::directory_iterator(kSeeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string frame = ReadSeed(entry.path());
    ASSERT_TRUE(ReadFrame(frame));
    auto m = DecodeMessage(frame);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, entry.path().filename().string());
    // The access messages have no record here, and a heartbeat no payload.
    const bool own_record = !m->type.starts_with("access_") && m->type != "agent_heartbeat";
    EXPECT_EQ(ReadAllPayloads(*m), own_record);
    types.insert(m->type);
  }
  // The 32 inbound types and the three the host sends.
  EXPECT_EQ(types.size(), 35u);
}

TEST(EnvelopeFuzzTest, ReadersRefuseWhatTheyMust) {
  const struct {
    const char* name;
    std::string frame;
    bool envelope;
    bool payload;
  } kCases[] = {
      {"an offer", R"({"type":"offer","payload":{"session_id":"s","generation":1}})", true, true},
      {"a negative generation", R"({"type":"offer","payload":{"generation":-1}})", true, false},
      {"a payload of the wrong kind", R"({"type":"session_code","payload":[]})", true, false},
      {"no payload", R"({"type":"error"})", true, false},
      {"a time that is not one",
       R"({"type":"session_suspended","payload":{"expires_at":"2026-13-01T00:00:00Z"}})", true,
       false},
      {"a nested record of the wrong kind",
       R"({"type":"media_generation","payload":{"relay":{"limits":7}}})", true, false},
      {"an unknown type", R"({"type":"nope","payload":{}})", true, false},
      {"no type", R"({"payload":{}})", false, false},
      {"not JSON", "{", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFrame(c.frame), c.envelope);
    auto m = DecodeMessage(c.frame);
    if (m) {
      EXPECT_EQ(ReadAllPayloads(*m), c.payload);
    }
  }
}

}  // namespace
}  // namespace qv::signaling::fuzz
