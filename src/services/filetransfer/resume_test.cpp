// The channel lost at random points of uploads and downloads, 100 times:
// each time a new channel binds (as a new peer of the session does) and the
// viewer resumes from what it holds. No run leaves a partial file under the
// final name, and every run ends with the whole file at both ends.
#include <gtest/gtest.h>

#include <random>

#include "services/filetransfer/host_test_util.h"

namespace qv::filetransfer {
namespace {

using test_util::HostFixture;
using test_util::Pattern;
using test_util::ReadFile;
namespace fs = std::filesystem;

class ResumeTest : public HostFixture {
 public:
  void Rebind() {
    host_->ClearSenderFor("files-1");
    Take();  // whatever was in flight is lost with the channel
    Bind();
  }
};

TEST_F(ResumeTest, HundredRandomKills) {
  Make();
  std::mt19937 rng(20261216);
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    const std::size_t size = 1 + rng() % (300 * 1024);
    const std::string content = Pattern(size, static_cast<unsigned>(run));
    const bool upload = run % 2 == 0;
    const std::string id = "run" + std::to_string(run);
    if (upload) {
      const std::string name = "f" + std::to_string(run) + ".bin";
      const fs::path final_path = SessionDir() / name;
      std::int64_t held = 0;  // what the host acknowledged
      int kills = 1 + static_cast<int>(rng() % 3);
      bool done = false;
      while (!done) {
        FileMessage req = Request(id, name, content);
        req.offset = held;
        Send(req);
        auto ready = Take();
        ASSERT_FALSE(ready.empty());
        ASSERT_EQ(ready.back().type, "upload_ready") << ready.back().error;
        held = ready.back().offset;
        // Chunks until the channel dies at a random point (or the end).
        const std::int64_t kill_at = kills > 0 ? static_cast<std::int64_t>(rng() % (size + 1)) : -1;
        bool killed = false;
        while (held < static_cast<std::int64_t>(size)) {
          if (kill_at >= 0 && held >= kill_at) {
            killed = true;
            break;
          }
          const std::int64_t n =
              std::min<std::int64_t>(kChunkBytes, static_cast<std::int64_t>(size) - held);
          Send(
              Chunk(id, held, std::string_view(content).substr(static_cast<std::size_t>(held), n)));
          auto ack = Take();
          ASSERT_EQ(ack.size(), 1u);
          ASSERT_EQ(ack[0].type, "upload_chunk_ack") << ack[0].error;
          // The acknowledgement may be lost with the channel: the viewer
          // then sends the chunk again after resuming, as offered.
          if (kill_at >= 0 && rng() % 4 == 0) {
            killed = true;
            break;
          }
          held = ack[0].next;
        }
        ASSERT_FALSE(fs::exists(final_path));
        if (killed) {
          --kills;
          Rebind();
          continue;
        }
        Send(Typed("upload_complete", id));
        auto res = Take();
        ASSERT_EQ(res.size(), 1u);
        ASSERT_TRUE(res[0].ok) << res[0].error;
        done = true;
      }
      EXPECT_EQ(ReadFile(final_path), content);
    } else {
      const fs::path src = tmp_->path() / ("src" + std::to_string(run));
      test_util::WriteFile(src, content);
      auto offered = host_->OfferFile(src.string());
      ASSERT_TRUE(offered.has_value());
      Take();
      std::string got;
      int kills = 1 + static_cast<int>(rng() % 3);
      bool done = false;
      while (!done) {
        FileMessage accept = Typed("download_accept", *offered);
        accept.offset = static_cast<std::int64_t>(got.size());
        Send(accept);
        const std::int64_t kill_at = kills > 0 ? static_cast<std::int64_t>(rng() % (size + 1)) : -1;
        bool killed = false;
        for (;;) {
          auto msgs = Take();
          ASSERT_FALSE(msgs.empty());
          bool progressed = false;
          for (const auto& m : msgs) {
            if (m.type == "download_chunk" && m.offset == static_cast<std::int64_t>(got.size())) {
              got += Base64StdDecode(m.data).value();
              progressed = true;
            }
            if (m.type == "transfer_result") {
              ASSERT_TRUE(m.ok) << m.error;
              done = true;
            }
          }
          if (done) break;
          if (kill_at >= 0 && static_cast<std::int64_t>(got.size()) >= kill_at) {
            killed = true;
            break;
          }
          ASSERT_TRUE(progressed);
          // Acknowledge what arrived, in order.
          for (const auto& m : msgs) {
            if (m.type != "download_chunk") continue;
            FileMessage ack = Typed("download_chunk_ack", *offered);
            ack.next = m.offset + static_cast<std::int64_t>(Base64StdDecode(m.data).value().size());
            Send(ack);
          }
        }
        if (killed) {
          --kills;
          Rebind();
          // The offer comes again on the new channel.
          continue;
        }
      }
      EXPECT_EQ(got, content);
    }
  }
  // Only the committed uploads are in the session folder: no temporaries.
  int files = 0;
  for (const auto& e : fs::directory_iterator(SessionDir())) {
    EXPECT_NE(e.path().filename().string().rfind(".quorvane-", 0), 0u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 50);
}

}  // namespace
}  // namespace qv::filetransfer
