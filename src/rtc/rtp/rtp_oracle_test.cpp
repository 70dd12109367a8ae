// Real encoder output (x264, x265 and libvpx through ffmpeg's CLI) sent
// through packetize → RTP bytes → parse → depacketize, then checked by
// ffprobe and ffmpeg, which we did not write. A missing tool fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/h265_packetizer.h"
#include "rtc/rtp/vp8_packetizer.h"
#include "testing/child_process.h"

namespace qv::rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int kFrames = 30;
constexpr std::size_t kMaxPayload = 1200;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class RtpOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = qv::test::FindProgram("ffmpeg");
    auto ffprobe = qv::test::FindProgram("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are needed (apt-get install ffmpeg)";
    ffmpeg_ = *ffmpeg;
    ffprobe_ = *ffprobe;
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  // Encodes kFrames of the test pattern; `codec_args` pick the encoder.
  Bytes Encode(const std::string& name, std::vector<std::string> codec_args) {
    std::vector<std::string> argv = {ffmpeg_,
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=640x360:rate=30",
                                     "-frames:v",
                                     std::to_string(kFrames)};
    argv.insert(argv.end(), codec_args.begin(), codec_args.end());
    argv.push_back((dir_->path() / name).string());
    EXPECT_EQ(qv::test::RunArgv(argv).status.code, 0) << "ffmpeg could not encode " << name;
    return ReadFile(dir_->path() / name);
  }

  // ffprobe's count of the frames it decodes.
  std::string CountFrames(const fs::path& path) {
    auto r = qv::test::RunArgv({ffprobe_, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                path.string()});
    EXPECT_EQ(r.status.code, 0);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }

  // Per-frame checksums of the decoded pictures.
  std::string DecodedChecksums(const fs::path& path) {
    auto r =
        qv::test::RunArgv({ffmpeg_, "-v", "error", "-i", path.string(), "-f", "framemd5", "-"});
    EXPECT_EQ(r.status.code, 0);
    return r.out;
  }

  // One frame through the packetizer, RTP bytes and back.
  Bytes OverRtp(Packetizer& packetizer, const Depacketizer& depacketizer, const Bytes& frame) {
    auto payloads = packetizer.Packetize(frame, kMaxPayload);
    EXPECT_TRUE(payloads) << payloads.error().Text();
    if (!payloads) return {};
    for (const auto& p : *payloads) EXPECT_LE(p.data.size(), kMaxPayload);
    packets_ += payloads->size();
    auto packets = WrapPayloads(std::move(*payloads), {0xcafe, 96}, timestamp_, sequence_);
    timestamp_ += 3000;
    std::vector<RtpPacket> received;
    for (const auto& packet : packets) {
      auto bytes = SerializeRtp(packet);
      EXPECT_TRUE(bytes);
      if (!bytes) return {};
      auto parsed = ParseRtpPacket(*bytes);
      EXPECT_TRUE(parsed);
      if (!parsed) return {};
      received.push_back(std::move(*parsed));
    }
    auto out = DepacketizeFrame(received, depacketizer);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : Bytes{};
  }

  // Splits the stream into access units at each AUD, sends each over RTP and
  // compares what comes back (Annex B, 4-byte start codes) with the input.
  void CheckNalStream(const std::string& name, const Bytes& stream, uint8_t aud_type, bool h265,
                      Packetizer& packetizer, const Depacketizer& depacketizer) {
    auto nals = SplitAnnexB(stream);
    ASSERT_TRUE(nals);
    std::vector<Bytes> units;
    Bytes normalized;
    for (auto nal : *nals) {
      const uint8_t type = h265 ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
      if (type == aud_type || units.empty()) units.emplace_back();
      for (Bytes* b : {&units.back(), &normalized}) {
        b->insert(b->end(), {0, 0, 0, 1});
        b->insert(b->end(), nal.begin(), nal.end());
      }
    }
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    Bytes received;
    for (const Bytes& unit : units) {
      Bytes frame = OverRtp(packetizer, depacketizer, unit);
      ASSERT_EQ(frame, unit);
      received.insert(received.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(received, normalized);
    const fs::path out = dir_->path() / ("received-" + name);
    WriteFile(out, received);
    EXPECT_EQ(CountFrames(out), std::to_string(kFrames));
    EXPECT_EQ(DecodedChecksums(out), DecodedChecksums(dir_->path() / name));
    EXPECT_GT(packets_, units.size()) << "no frame needed fragmenting";
  }

  std::string ffmpeg_;
  std::string ffprobe_;
  std::optional<ScopedTempDir> dir_;
  uint16_t sequence_ = 65000;  // wraps during the run
  uint32_t timestamp_ = 0;
  std::size_t packets_ = 0;
};

TEST_F(RtpOracleTest, X264StreamSurvivesRtp) {
  const Bytes stream =
      Encode("in.h264", {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-x264-params",
                         "repeat-headers=1", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(CountFrames(dir_->path() / "in.h264"), std::to_string(kFrames));
  H264Packetizer packetizer;
  CheckNalStream("in.h264", stream, 9, false, packetizer, H264Depacketizer());
}

TEST_F(RtpOracleTest, X265StreamSurvivesRtp) {
  const Bytes stream = Encode(
      "in.h265", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                  "log-level=error:keyint=10", "-bsf:v", "hevc_metadata=aud=insert", "-f", "hevc"});
  ASSERT_FALSE(stream.empty());
  H265Packetizer packetizer;
  CheckNalStream("in.h265", stream, 35, true, packetizer, H265Depacketizer());
}

TEST_F(RtpOracleTest, LibvpxStreamSurvivesRtp) {
  const Bytes ivf = Encode("in.ivf", {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
                                      "-g", "10", "-b:v", "2M", "-f", "ivf"});
  ASSERT_GE(ivf.size(), 32u);
  const std::size_t header = ivf[6] | (ivf[7] << 8);
  ASSERT_EQ(header, 32u);
  // IVF: a 32-byte file header, then per frame a 4-byte little-endian size,
  // an 8-byte timestamp and the frame.
  Bytes received(ivf.begin(), ivf.begin() + 32);
  Vp8Packetizer packetizer(0x7ff0);  // the picture id wraps during the run
  int frames = 0;
  std::size_t offset = header;
  while (offset < ivf.size()) {
    ASSERT_GE(ivf.size() - offset, 12u);
    const std::size_t size = ivf[offset] | (ivf[offset + 1] << 8) | (ivf[offset + 2] << 16) |
                             (std::size_t{ivf[offset + 3]} << 24);
    ASSERT_LE(size, ivf.size() - offset - 12);
    const Bytes frame(ivf.begin() + offset + 12, ivf.begin() + offset + 12 + size);
    const Bytes back = OverRtp(packetizer, Vp8Depacketizer(), frame);
    ASSERT_EQ(back, frame) << "frame " << frames;
    received.insert(received.end(), ivf.begin() + offset, ivf.begin() + offset + 12);
    received.insert(received.end(), back.begin(), back.end());
    offset += 12 + size;
    ++frames;
  }
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(received, ivf);
  const fs::path out = dir_->path() / "received.ivf";
  WriteFile(out, received);
  EXPECT_EQ(CountFrames(out), std::to_string(kFrames));
  EXPECT_EQ(DecodedChecksums(out), DecodedChecksums(dir_->path() / "in.ivf"));
  EXPECT_GT(packets_, static_cast<std::size_t>(kFrames));
}

}  // namespace
}  // namespace qv::rtc::rtp
