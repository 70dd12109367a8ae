#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "services/filetransfer/host_test_util.h"

namespace qv::filetransfer {
namespace {

using test_util::HostFixture;
using test_util::Pattern;
using test_util::Sha;
namespace fs = std::filesystem;

class DownloadTest : public HostFixture {
 public:
  FileMessage Accept(const std::string& id, std::int64_t offset = 0) {
    FileMessage m = Typed("download_accept", id);
    m.offset = offset;
    return m;
  }
  FileMessage Ack(const std::string& id, std::int64_t next) {
    FileMessage m = Typed("download_chunk_ack", id);
    m.next = next;
    return m;
  }
  std::string Offer(const std::string& content, const std::string& name = "data.bin") {
    const fs::path p = tmp_->path() / name;
    test_util::WriteFile(p, content);
    auto id = host_->OfferFile(p.string());
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    return id.value_or("");
  }
};

TEST_F(DownloadTest, StreamsInAWindowOfFourChunksAndCompletes) {
  Make();
  const std::string content = Pattern(100000);
  const std::string id = Offer(content);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  auto offer = Take();
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(offer[0].type, "download_offer");
  EXPECT_EQ(offer[0].size, 100000);
  EXPECT_EQ(offer[0].sha256, Sha(content));
  Send(Accept(id));
  auto chunks = Take();
  ASSERT_EQ(chunks.size(), 4u);
  std::string got;
  const std::int64_t want_offsets[] = {0, 32768, 65536, 98304};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chunks[i].type, "download_chunk");
    EXPECT_EQ(chunks[i].offset, want_offsets[i]);
    got += Base64StdDecode(chunks[i].data).value();
  }
  EXPECT_EQ(got, content);
  for (std::int64_t next : {32768, 65536, 98304}) {
    Send(Ack(id, next));
    EXPECT_TRUE(Take().empty());
  }
  EXPECT_EQ(host_->GetStatus().bytes, 98304);
  Send(Ack(id, 100000));
  auto end = Take();
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].type, "download_complete");
  EXPECT_EQ(end[0].size, 100000);
  EXPECT_TRUE(end[1].ok);
  EXPECT_EQ(end[1].destination, "Zelmiranth/s1/data.bin");
  // A repeated accept replays; a repeated acknowledgement does not.
  Send(Accept(id));
  auto replay = Take();
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].type, "download_complete");
  EXPECT_TRUE(replay[1].ok);
  Send(Ack(id, 100000));
  EXPECT_EQ(Take().back().error, "no_such_transfer");
  auto events = controller_->Events();
  EXPECT_EQ(events.front().state, "offered");
  EXPECT_EQ(events.back().state, "complete");
}

TEST_F(DownloadTest, EmptyFileAndAcceptAtTheEndCompleteAtOnce) {
  Make();
  const std::string id = Offer("");
  auto offer = Take();
  EXPECT_EQ(offer.back().size, 0);
  Send(Accept(id));
  auto end = Take();
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].type, "download_complete");
  EXPECT_TRUE(end[1].ok);

  const std::string id2 = Offer("abc", "b.bin");
  Take();
  Send(Accept(id2, 3));
  EXPECT_EQ(Take().front().type, "download_complete");
}

TEST_F(DownloadTest, AcknowledgementOutOfOrderEndsIt) {
  Make();
  const std::string id = Offer(Pattern(100000));
  Take();
  Send(Accept(id));
  Take();
  Send(Ack(id, 65536));
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "ack_gap_or_duplicate");
  EXPECT_EQ(got[0].name, "data.bin");
  EXPECT_FALSE(host_->GetStatus().active);
}

TEST_F(DownloadTest, AcceptChecksOffsetAndSource) {
  Make();
  const std::string content = Pattern(5000);
  const std::string id = Offer(content);
  Take();
  Send(Accept(id, 5001));
  EXPECT_EQ(Take().back().error, "offset_gap");
  EXPECT_TRUE(host_->GetStatus().active);  // the download stays
  // The file shrinks after the offer.
  ASSERT_EQ(::truncate((tmp_->path() / "data.bin").c_str(), 10), 0);
  Send(Accept(id));
  EXPECT_EQ(Take().back().error, "source_changed");
  EXPECT_FALSE(host_->GetStatus().active);
}

// A file rewritten in place keeps its size and identity, so only the bytes
// as they stream can tell: what the viewer would end up holding must have
// the offered digest, or the download fails.
TEST_F(DownloadTest, FileRewrittenInPlaceAfterTheOfferFails) {
  const struct {
    const char* what;
    std::int64_t at;     // where the file is rewritten
    bool before_accept;  // else after the first window went out
    bool accept_again;   // the viewer asks from 0 again after the rewrite
    std::string want;    // "" for success
  } kCases[] = {
      {"changed before the accept", 250000, true, false, "source_changed"},
      {"changed where not sent yet", 250000, false, false, "source_changed"},
      {"sent chunk changed, then sent again", 100, false, true, "source_changed"},
      // The viewer holds the bytes sent before the change: all is well.
      {"sent chunk changed, not sent again", 100, false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Make();
    const std::string content = Pattern(300000);
    const std::string id = Offer(content);
    Take();
    const auto rewrite = [&] {
      const int fd = ::open((tmp_->path() / "data.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "XXXX", 4, c.at), 4);
      ::close(fd);
    };
    if (c.before_accept) rewrite();
    Send(Accept(id));
    std::vector<FileMessage> got = Take();
    if (!c.before_accept) rewrite();
    if (c.accept_again) {
      Send(Accept(id));
      got = Take();
    }
    std::string held(content.size(), '\0');
    FileMessage result;
    for (int round = 0; round < 50 && result.type.empty() && !got.empty(); ++round) {
      for (const auto& m : got) {
        if (m.type == "transfer_result" && result.type.empty()) result = m;
        if (m.type != "download_chunk" || !result.type.empty()) continue;
        const std::string data = Base64StdDecode(m.data).value();
        held.replace(static_cast<std::size_t>(m.offset), data.size(), data);
        Send(Ack(id, m.offset + static_cast<std::int64_t>(data.size())));
      }
      got = Take();
    }
    ASSERT_EQ(result.type, "transfer_result");
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(result.ok, c.want.empty());
    if (c.want.empty()) {
      EXPECT_EQ(held, content);
    }
    EXPECT_FALSE(host_->GetStatus().active);
  }
}

TEST_F(DownloadTest, OfferRefusesLinksAndSecondDownloads) {
  Make();
  const fs::path target = tmp_->path() / "t.bin";
  test_util::WriteFile(target, "x");
  fs::create_symlink(target, tmp_->path() / "l.bin");
  auto link = host_->OfferFile((tmp_->path() / "l.bin").string());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "selected file is not a regular file");
  Offer("first");
  auto second = host_->OfferFile(target.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "another download is already active");
}

TEST_F(DownloadTest, LostChannelRewindsAndTheOfferComesAgain) {
  Make();
  const std::string content = Pattern(200000);
  const std::string id = Offer(content);
  Take();
  Send(Accept(id));
  Send(Ack(id, 32768));
  Take();
  host_->ClearSenderFor("files-1");
  EXPECT_EQ(host_->GetStatus().bytes, 0);
  Bind();
  auto offer = Take();
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(offer[0].type, "download_offer");
  // The viewer resumes at the bytes it holds.
  Send(Accept(id, 32768));
  auto chunks = Take();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].offset, 32768);
  EXPECT_EQ(Base64StdDecode(chunks[0].data).value(), content.substr(32768, 32768));
}

// A chunk that the sender refuses is sent again; the download does not
// wait forever for an acknowledgement that cannot come.
TEST_F(DownloadTest, RefusedChunkIsSentAgain) {
  Make();
  const std::string content = Pattern(200000);
  const std::string id = Offer(content);
  Take();
  // The sender refuses the chunk at 32768 once and takes everything else.
  bool refused = false;
  std::vector<std::string> seen;
  std::mutex mu;
  ASSERT_TRUE(host_->SetSenderForGeneration("files-2", 1, [&](std::string_view b) {
    std::lock_guard lock(mu);
    auto m = ParseMessage(b);
    if (m && m->type == "download_chunk" && m->offset == 32768 && !refused) {
      refused = true;
      return false;
    }
    if (m && m->type == "download_chunk") seen.emplace_back(b);
    return true;
  }));
  host_->HandleMessage("files-2", 1, EncodeMessage([&] {
                         FileMessage m = Accept(id);
                         m.session_id = "s1";
                         m.generation = 1;
                         return m;
                       }()));
  std::vector<std::int64_t> offsets;
  {
    std::lock_guard lock(mu);
    for (const auto& b : seen) offsets.push_back(ParseMessage(b)->offset);
  }
  // The window went out with its second chunk refused.
  EXPECT_THAT(offsets, ::testing::ElementsAre(0, 65536, 98304));
  // Acknowledging the first chunk resends from the refused one.
  host_->HandleMessage("files-2", 1, EncodeMessage([&] {
                         FileMessage m = Ack(id, 32768);
                         m.session_id = "s1";
                         m.generation = 1;
                         return m;
                       }()));
  std::vector<std::int64_t> after;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = offsets.size(); i < seen.size(); ++i)
      after.push_back(ParseMessage(seen[i])->offset);
  }
  // The refused chunk goes again, and the window fills from there.
  EXPECT_THAT(after, ::testing::ElementsAre(32768, 65536, 98304, 131072));
}

// Sends and events run outside the host's lock: a sender that blocks until
// another thread has used the host, and a listener that calls back in, do
// not deadlock it.
TEST_F(DownloadTest, SenderAndListenerRunOutsideTheLock) {
  struct Reentrant : Controller {
    std::shared_ptr<Host>* host = nullptr;
    std::atomic<int> calls{0};
    void OnFileEvent(const Event&) override {
      (void)(*host)->GetStatus();
      ++calls;
    }
  };
  auto listener = std::make_shared<Reentrant>();
  listener->host = &host_;
  Config c = BaseConfig();
  c.controller = listener;
  Make(c);
  std::atomic<bool> status_read{false};
  ASSERT_TRUE(host_->SetSenderForGeneration("files-3", 1, [&](std::string_view) {
    // Another thread must get through the host while this send is "blocked".
    std::thread t([&] {
      (void)host_->GetStatus();
      status_read = true;
    });
    t.join();
    return true;
  }));
  Offer(Pattern(1000));
  EXPECT_TRUE(status_read.load());
  EXPECT_GE(listener->calls.load(), 1);
}

TEST_F(DownloadTest, CancelAndCloseReleaseTheSource) {
  Make();
  const std::string id = Offer(Pattern(1000));
  Take();
  Send(Typed("transfer_cancel", id));
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "cancelled");
  EXPECT_EQ(got[0].direction, "download");
  Offer(Pattern(10), "second.bin");
  host_->Close();
  host_->Close();
  EXPECT_FALSE(host_->GetStatus().granted);
  auto after = host_->OfferFile((tmp_->path() / "second.bin").string());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "file transfer is no longer approved");
}

}  // namespace
}  // namespace qv::filetransfer
