#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "services/filetransfer/host_test_util.h"
#include "services/filetransfer/names.h"

namespace qv::filetransfer {
namespace {

using test_util::HostFixture;
using test_util::Pattern;
using test_util::ReadFile;
using test_util::Sha;
namespace fs = std::filesystem;

class UploadTest : public HostFixture {
 protected:
  // The names in the session folder, temporary files included.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UploadTest, CommitsVerifiedFileWithPrivateModeAndReportsEvents) {
  Make();
  const std::string content = Pattern(100000);
  Send(Request("t1", "report.pdf", content));
  auto ready = Take();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].type, "upload_ready");
  EXPECT_EQ(ready[0].offset, 0);
  const std::string final_path = (fs::canonical(SessionDir()) / "report.pdf").string();
  EXPECT_EQ(ready[0].destination, final_path);
  for (std::int64_t off = 0; off < 100000; off += kChunkBytes) {
    Send(Chunk("t1", off, std::string_view(content).substr(off, kChunkBytes)));
    auto ack = Take();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].type, "upload_chunk_ack");
    EXPECT_EQ(ack[0].offset, off);
    EXPECT_EQ(ack[0].next, std::min<std::int64_t>(off + kChunkBytes, 100000));
  }
  // Nothing under the final name before the commit.
  EXPECT_FALSE(fs::exists(final_path));
  Send(Typed("upload_complete", "t1"));
  auto done = Take();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].type, "transfer_result");
  EXPECT_TRUE(done[0].ok);
  EXPECT_EQ(done[0].direction, "upload");
  EXPECT_EQ(done[0].name, "report.pdf");
  EXPECT_EQ(done[0].destination, final_path);
  EXPECT_EQ(ReadFile(final_path), content);
  struct stat st;
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(SessionDir()), std::vector<std::string>{"report.pdf"});  // no temporary left
  auto events = controller_->Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events.front().state, "started");
  EXPECT_EQ(events.front().total, 100000);
  EXPECT_EQ(events.back().state, "complete");
  EXPECT_EQ(events.back().bytes, 100000);
  EXPECT_EQ(events.back().destination, final_path);
}

TEST_F(UploadTest, NeverOverwritesAndSuffixesTakenNames) {
  Make();
  EXPECT_TRUE(Upload("a", "report.pdf", "one").ok);
  EXPECT_TRUE(Upload("b", "report.pdf", "two").ok);
  auto third = Upload("c", "report.pdf", "three");
  EXPECT_TRUE(third.ok);
  EXPECT_THAT(third.destination, ::testing::EndsWith("/report (2).pdf"));
  EXPECT_EQ(ReadFile(SessionDir() / "report.pdf"), "one");
  EXPECT_EQ(ReadFile(SessionDir() / "report (1).pdf"), "two");
  // A name taken while the upload ran: the commit moves to the next free one.
  Send(Request("d", "late.txt", "mine"));
  Send(Chunk("d", 0, "mine"));
  test_util::WriteFile(SessionDir() / "late.txt", "someone else's");
  Send(Typed("upload_complete", "d"));
  auto got = Take();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().ok);
  EXPECT_THAT(got.back().destination, ::testing::EndsWith("/late (1).txt"));
  EXPECT_EQ(ReadFile(SessionDir() / "late.txt"), "someone else's");
  // The completion event counts the session's committed bytes.
  EXPECT_EQ(controller_->Events().back().bytes, 3 + 3 + 5 + 4);
}

TEST_F(UploadTest, RefusesBadRequests) {
  Make();
  const std::string content = "hello";
  const struct {
    const char* name;
    std::function<void(FileMessage&)> edit;
    std::string want;
    bool echoes_name;
  } kCases[] = {
      {"dot dot", [](FileMessage& m) { m.name = ".."; }, "invalid_name", false},
      {"slash", [](FileMessage& m) { m.name = "a/b"; }, "invalid_name", false},
      {"nul", [](FileMessage& m) { m.name = std::string("a\0b", 3); }, "invalid_name", false},
      {"control", [](FileMessage& m) { m.name = "a\x01"; }, "invalid_name", false},
      {"overlong", [](FileMessage& m) { m.name = std::string(256, 'x'); }, "invalid_name", false},
      {"device", [](FileMessage& m) { m.name = "con.txt"; }, "invalid_name", false},
      {"negative size", [](FileMessage& m) { m.size = -1; }, "invalid_size", true},
      {"bad hash", [](FileMessage& m) { m.sha256 = "xyz"; }, "invalid_hash", true},
      {"parts end elsewhere",
       [](FileMessage& m) {
         m.relative_parts = {"Docs", "other.txt"};
       },
       "invalid_name", true},
      {"dot dot part",
       [](FileMessage& m) {
         m.relative_parts = {"..", "f.txt"};
       },
       "invalid_name", true},
      {"relative destination", [](FileMessage& m) { m.destination_dir = "x"; },
       "invalid_destination", true},
      {"missing destination", [](FileMessage& m) { m.destination_dir = "/no/such/dir"; },
       "destination_unavailable", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileMessage m = Request("bad", "f.txt", content);
    c.edit(m);
    Send(m);
    auto got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, "transfer_result");
    EXPECT_EQ(got[0].error, c.want);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].name.empty(), !c.echoes_name);
  }
  EXPECT_TRUE(Names(SessionDir()).empty());
  EXPECT_TRUE(fs::is_empty(tmp_->path() / "spool"));
}

TEST_F(UploadTest, RebuildsRelativeFoldersAndRefusesSymlinkedDestination) {
  Make();
  FileMessage m = Request("t", "a.txt", "abc");
  m.relative_parts = {"Docs", "sub", "a.txt"};
  Send(m);
  Send(Chunk("t", 0, "abc"));
  Send(Typed("upload_complete", "t"));
  EXPECT_TRUE(Take().back().ok);
  EXPECT_EQ(ReadFile(SessionDir() / "Docs/sub/a.txt"), "abc");
  struct stat st;
  ASSERT_EQ(::stat((SessionDir() / "Docs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder part that is a symbolic link to elsewhere is never followed.
  const fs::path outside = tmp_->path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, SessionDir() / "Link");
  FileMessage l = Request("u", "b.txt", "abc");
  l.relative_parts = {"Link", "b.txt"};
  Send(l);
  EXPECT_EQ(Take().back().error, "destination_unavailable");
  EXPECT_TRUE(fs::is_empty(outside));

  // A destination folder that is itself a link.
  FileMessage d = Request("v", "c.txt", "abc");
  d.destination_dir = (SessionDir() / "Link").string();
  Send(d);
  EXPECT_EQ(Take().back().error, "invalid_destination");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UploadTest, ChunkFaultsEndTheUploadAndLeaveNoFile) {
  Make();
  const std::string content = Pattern(70000);
  const struct {
    const char* name;
    std::function<void(UploadTest&)> act;
    std::string want;
  } kCases[] = {
      {"duplicate chunk",
       [&](UploadTest& t) {
         t.Send(t.Chunk("x", 0, content.substr(0, kChunkBytes)));
         t.Send(t.Chunk("x", 0, content.substr(0, kChunkBytes)));
       },
       "chunk_gap_or_duplicate"},
      {"out of order",
       [&](UploadTest& t) { t.Send(t.Chunk("x", kChunkBytes, content.substr(0, 10))); },
       "chunk_gap_or_duplicate"},
      {"past the size",
       [&](UploadTest& t) {
         t.Send(t.Chunk("x", 0, content.substr(0, kChunkBytes)));
         t.Send(t.Chunk("x", kChunkBytes, content.substr(0, kChunkBytes)));
         t.Send(t.Chunk("x", 2 * kChunkBytes, content.substr(0, kChunkBytes)));
       },
       "invalid_chunk"},
      {"oversized chunk",
       [&](UploadTest& t) { t.Send(t.Chunk("x", 0, content.substr(0, kChunkBytes + 1))); },
       "invalid_chunk"},
      {"bad base64",
       [&](UploadTest& t) {
         FileMessage m = t.Chunk("x", 0, "a");
         m.data = "!!!";
         t.Send(m);
       },
       "invalid_chunk"},
      {"early completion", [&](UploadTest& t) { t.Send(t.Typed("upload_complete", "x")); },
       "incomplete_file"},
      {"hash mismatch",
       [&](UploadTest& t) {
         std::string wrong = content;
         wrong[5] ^= 1;
         for (std::int64_t off = 0; off < 70000; off += kChunkBytes) {
           t.Send(t.Chunk("x", off, std::string_view(wrong).substr(off, kChunkBytes)));
         }
         t.Send(t.Typed("upload_complete", "x"));
       },
       "hash_mismatch"},
      {"other hash at completion",
       [&](UploadTest& t) {
         for (std::int64_t off = 0; off < 70000; off += kChunkBytes) {
           t.Send(t.Chunk("x", off, std::string_view(content).substr(off, kChunkBytes)));
         }
         FileMessage c = t.Typed("upload_complete", "x");
         c.sha256 = Sha("other");
         t.Send(c);
       },
       "manifest_changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Send(Request("x", "f.bin", content));
    Take();
    c.act(*this);
    auto got = Take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, "transfer_result");
    EXPECT_EQ(got.back().error, c.want);
    EXPECT_EQ(got.back().name, "f.bin");
    EXPECT_TRUE(Names(SessionDir()).empty());
    // The transfer is gone: a further chunk finds nothing.
    Send(Chunk("x", 0, "a"));
    EXPECT_EQ(Take().back().error, "no_such_transfer");
  }
}

TEST_F(UploadTest, ResumesOnANewChannelAndReplaysAFinishedOne) {
  Make();
  const std::string content = Pattern(80000);
  Send(Request("r", "big.bin", content));
  Send(Chunk("r", 0, std::string_view(content).substr(0, kChunkBytes)));
  Take();
  host_->ClearSenderFor("files-1");
  Bind();
  // Resume: the same request answers with the bytes already written.
  FileMessage again = Request("r", "big.bin", content);
  again.offset = kChunkBytes;
  Send(again);
  auto ready = Take();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].type, "upload_ready");
  EXPECT_EQ(ready[0].offset, kChunkBytes);
  // A resume point beyond what was written is refused, the upload kept.
  FileMessage ahead = Request("r", "big.bin", content);
  ahead.offset = 2 * kChunkBytes;
  Send(ahead);
  EXPECT_EQ(Take().back().error, "offset_gap");
  for (std::int64_t off = kChunkBytes; off < 80000; off += kChunkBytes) {
    Send(Chunk("r", off, std::string_view(content).substr(off, kChunkBytes)));
  }
  Send(Typed("upload_complete", "r"));
  EXPECT_TRUE(Take().back().ok);
  EXPECT_EQ(ReadFile(SessionDir() / "big.bin"), content);
  // The same request after the commit replays the result; nothing is written.
  Send(Request("r", "big.bin", content));
  auto replay = Take();
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_TRUE(replay[0].ok);
  EXPECT_THAT(replay[0].destination, ::testing::EndsWith("/big.bin"));
  EXPECT_EQ(Names(SessionDir()), std::vector<std::string>{"big.bin"});
  // Another manifest under the same id while running ends the upload.
  Send(Request("m", "m.bin", content));
  Send(Request("m", "m.bin", "shorter"));
  EXPECT_EQ(Take().back().error, "manifest_changed");
  EXPECT_EQ(Names(SessionDir()), std::vector<std::string>{"big.bin"});
}

TEST_F(UploadTest, ExpiresIdleUploadsAfterTheLease) {
  Make();
  Send(Request("e", "e.bin", "abcdef"));
  Send(Chunk("e", 0, "abc"));
  Take();
  clock_.Advance(std::chrono::seconds(61));
  Send(Chunk("e", 3, "def"));
  EXPECT_EQ(Take().back().error, "no_such_transfer");
  EXPECT_TRUE(Names(SessionDir()).empty());
}

TEST_F(UploadTest, TemporaryNameNeverComesFromAnUncheckedId) {
  Make();
  const std::string id = "../../evil/" + std::string(80, 'x');
  Send(Request(id, "f.txt", "abc"));
  auto ready = Take();
  ASSERT_EQ(ready.back().type, "upload_ready");
  auto names = Names(SessionDir());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("\\.quorvane-[0-9a-f]{32}\\.part"));
  Send(Request("plain_id-1", "g.txt", "abc"));
  EXPECT_EQ(Take().back().error, "another_upload_active");
}

TEST_F(UploadTest, RefusesWhatWouldLeaveTheVolumeShortAndHonoursTheBudget) {
  Config c = BaseConfig();
  c.upload_reserve_bytes = 1000;
  c.volume_space = [](const std::string&) -> Result<VolumeSpace> {
    return VolumeSpace{1500, 1 << 30};
  };
  c.session_budget_bytes = 10;
  Make(c);
  Send(Request("a", "a.txt", std::string(501, 'a')));
  EXPECT_EQ(Take().back().error, "session_budget_exceeded");
  EXPECT_TRUE(Upload("b", "b.txt", "0123456789").ok);
  c.session_budget_bytes = 0;
  host_->Close();
  Make(c);
  Send(Request("c", "c.txt", std::string(501, 'c')));
  EXPECT_EQ(Take().back().error, "invalid_size");
  EXPECT_TRUE(Upload("d", "d.txt", std::string(500, 'd')).ok);
}

TEST_F(UploadTest, JoinGuardDropsTheRunningUpload) {
  bool guard = false;
  Config c = BaseConfig();
  c.write_blocked = [&guard] { return guard; };
  Make(c);
  Send(Request("j", "j.txt", "abcdef"));
  Send(Chunk("j", 0, "abc"));
  Take();
  guard = true;
  Send(Chunk("j", 3, "def"));
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "join_guard");
  EXPECT_TRUE(Names(SessionDir()).empty());
}

TEST_F(UploadTest, RevokedHostFailsTheCompletion) {
  Make();
  Send(Request("v", "v.txt", "abc"));
  Send(Chunk("v", 0, "abc"));
  Take();
  // Revoke stops new messages; the completion already in hand fails.
  host_->Revoke();
  Send(Typed("upload_complete", "v"));
  EXPECT_TRUE(Take().empty());
  host_->Close();
  EXPECT_TRUE(Names(SessionDir()).empty());
  EXPECT_EQ(host_->GetStatus(), Status{});
}

// A host killed mid-upload leaves its temporaries behind: the next host of
// the session removes them before they count against its budget or block a
// retry under the same transfer id.
TEST_F(UploadTest, NewHostSweepsTemporariesOfAKilledOne) {
  const fs::path session = SessionDir();
  fs::create_directories(session / "Docs");
  test_util::WriteFile(session / ".quorvane-k1.part", std::string(100, 'x'));
  test_util::WriteFile(session / "Docs" / ".quorvane-k2.part", std::string(100, 'y'));
  test_util::WriteFile(session / "keep.txt", "12345");
  test_util::WriteFile(session / ".quorvane-notes.txt", "n");  // not a temporary
  Config c = BaseConfig();
  c.session_budget_bytes = 20;
  Make(c);
  EXPECT_EQ(Names(session), (std::vector<std::string>{".quorvane-notes.txt", "Docs", "keep.txt"}));
  EXPECT_TRUE(Upload("k1", "k1.txt", "0123456789").ok);
  FileMessage nested = Request("k2", "a.txt", "abcd");
  nested.relative_parts = {"Docs", "a.txt"};
  Send(nested);
  Send(Chunk("k2", 0, "abcd"));
  Send(Typed("upload_complete", "k2"));
  EXPECT_TRUE(Take().back().ok);
  // 6 found at start and 14 committed since: the budget is spent.
  Send(Request("k3", "k3.txt", "z"));
  EXPECT_EQ(Take().back().error, "session_budget_exceeded");
}

// A sub-folder of the upload moved away (or swapped for a link) after
// "upload_ready": the commit refuses, and the temporary goes with it even
// though its path no longer leads there.
TEST_F(UploadTest, TemporaryInAMovedFolderIsRemoved) {
  Make();
  const struct {
    const char* id;
    bool link;  // a link to the moved folder takes the folder's place
  } kCases[] = {{"renamed", false}, {"linked", true}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.id);
    const std::string dir = std::string("Dir-") + tc.id;
    FileMessage req = Request(tc.id, "a.txt", "abcdef");
    req.relative_parts = {dir, "a.txt"};
    Send(req);
    Send(Chunk(tc.id, 0, "abcdef"));
    ASSERT_EQ(Take().back().type, "upload_chunk_ack");
    const fs::path moved = SessionDir() / (dir + "-moved");
    fs::rename(SessionDir() / dir, moved);
    if (tc.link) fs::create_directory_symlink(moved, SessionDir() / dir);
    Send(Typed("upload_complete", tc.id));
    EXPECT_EQ(Take().back().error, "temp_changed");
    EXPECT_TRUE(fs::is_empty(moved));
  }
}

// A finished transfer id reused for another file: no replayed success for
// a file that was never written.
TEST_F(UploadTest, ReusedTransferIdForAnotherFileIsRefused) {
  Make();
  ASSERT_TRUE(Upload("r", "a.txt", "one").ok);
  const struct {
    const char* what;
    std::string name;
    std::string content;
  } kCases[] = {
      {"name", "b.txt", "one"},
      {"size", "a.txt", "one!"},
      {"digest", "a.txt", "two"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.what);
    Send(Request("r", tc.name, tc.content));
    auto got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].error, "manifest_changed");
    EXPECT_EQ(got[0].name, tc.name);
  }
  // A completion naming another digest does not take the success either.
  FileMessage done = Typed("upload_complete", "r");
  done.sha256 = Sha("two");
  Send(done);
  EXPECT_EQ(Take().back().error, "manifest_changed");
  EXPECT_EQ(Names(SessionDir()), std::vector<std::string>{"a.txt"});
  // The same file again still replays.
  Send(Request("r", "a.txt", "one"));
  EXPECT_TRUE(Take().back().ok);
}

// A declared size near the largest 64-bit value cannot wrap the budget sum
// round to something that fits.
TEST_F(UploadTest, BudgetHoldsForSizesNearTheLimit) {
  fs::create_directories(SessionDir());
  test_util::WriteFile(SessionDir() / "had.txt", "0123456789");
  Config c = BaseConfig();
  c.session_budget_bytes = 1000;
  Make(c);
  for (const std::int64_t size :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 9,
        std::int64_t{991}}) {
    SCOPED_TRACE(size);
    FileMessage m = Request("big", "big.bin", "");
    m.size = size;
    Send(m);
    EXPECT_EQ(Take().back().error, "session_budget_exceeded");
  }
  FileMessage fits = Request("fits", "fits.bin", "");
  fits.size = 990;
  Send(fits);
  EXPECT_EQ(Take().back().type, "upload_ready");
}

// A suffixed name stays within 255 bytes: the stem gives way, never in the
// middle of a UTF-8 character.
TEST_F(UploadTest, SecondCopyOfALongestNameIsStored) {
  std::string e_acute;
  for (int i = 0; i < 125; ++i) e_acute += "\xC3\xA9";
  const struct {
    const char* what;
    std::string name;
    int n;
    std::string want;
  } kCases[] = {
      {"ascii stem", std::string(251, 'x') + ".txt", 1, std::string(247, 'x') + " (1).txt"},
      {"widest suffix", std::string(251, 'x') + ".txt", 9999,
       std::string(244, 'x') + " (9999).txt"},
      {"cut inside a character", e_acute + "a.txt", 1, e_acute.substr(0, 246) + " (1).txt"},
      {"extension leaves no room", "." + std::string(254, 'e'), 1,
       "." + std::string(250, 'e') + " (1)"},
      {"short name untouched", "report.pdf", 1, "report (1).pdf"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.what);
    const std::string got = SuffixedName(tc.name, tc.n);
    EXPECT_EQ(got, tc.want);
    EXPECT_TRUE(ValidateBasename(got).has_value());
    EXPECT_TRUE(IsValidUtf8(got) || !IsValidUtf8(tc.name));
  }
  Make();
  const std::string name = std::string(251, 'x') + ".txt";
  EXPECT_TRUE(Upload("first", name, "one").ok);
  auto second = Upload("second", name, "two");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(ReadFile(SessionDir() / (std::string(247, 'x') + " (1).txt")), "two");
}

}  // namespace
}  // namespace qv::filetransfer

namespace qv::filetransfer {
namespace {

// The session folder swapped for a link to elsewhere mid-upload: the next
// chunk fails and nothing is written outside.
TEST_F(UploadTest, SessionFolderSwappedForALinkMidUpload) {
  Make();
  Send(Request("s", "s.txt", "abcdef"));
  Send(Chunk("s", 0, "abc"));
  Take();
  const fs::path outside = tmp_->path() / "outside";
  fs::create_directories(outside);
  fs::rename(SessionDir(), tmp_->path() / "moved");
  fs::create_directory_symlink(outside, SessionDir());
  Send(Chunk("s", 3, "def"));
  auto got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "destination_escape");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(tmp_->path() / "moved"));  // the temporary went too
  Send(Request("t", "t.txt", "abc"));
  EXPECT_EQ(Take().back().error, "destination_escape");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace qv::filetransfer
