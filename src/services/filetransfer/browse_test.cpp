#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "services/filetransfer/host_test_util.h"
#include "services/filetransfer/names.h"

namespace qv::filetransfer {
namespace {

using test_util::HostFixture;
using test_util::Pattern;
using test_util::WriteFile;
namespace fs = std::filesystem;

class BrowseTest : public HostFixture {
 public:
  FileMessage Fs(std::string type, std::string request_id, std::string path = "") {
    FileMessage m;
    m.type = std::move(type);
    m.request_id = std::move(request_id);
    m.path = std::move(path);
    return m;
  }
  FileMessage List(const std::string& id, const fs::path& p, std::int64_t offset = 0,
                   std::int64_t limit = 0) {
    FileMessage m = Fs("fs_list", id, p.string());
    m.offset = offset;
    m.limit = limit;
    Send(m);
    auto r = WaitFor("fs_result", id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(FileMessage{});
  }
  std::vector<std::string> Names(const FileMessage& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(BrowseTest, ListsSortedByLowerCaseWithKindsAndParent) {
  Make();
  const fs::path d = tmp_->path() / "d";
  fs::create_directories(d / "Banana");
  WriteFile(d / "cherry", "12345");
  WriteFile(d / "apple", "");
  fs::create_symlink("/nowhere", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto r = List("l1", d);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.op, "list");
  EXPECT_EQ(r.path, d.string());
  EXPECT_EQ(r.parent, tmp_->path().string());
  EXPECT_THAT(Names(r), ::testing::ElementsAre("apple", "Banana", "cherry", "fifo", "link"));
  EXPECT_EQ(r.entries[1].kind, "directory");
  EXPECT_EQ(r.entries[2].kind, "file");
  EXPECT_EQ(r.entries[2].size, 5);
  EXPECT_EQ(r.entries[2].path, (d / "cherry").string());
  EXPECT_EQ(r.entries[3].kind, "other");
  EXPECT_EQ(r.entries[4].kind, "link");
  EXPECT_THAT(r.entries[0].modified_at,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(r.next_offset, 0);
  auto root = List("l2", "/");
  EXPECT_TRUE(root.ok);
  EXPECT_TRUE(root.parent.empty());
}

TEST_F(BrowseTest, PagesByCountAndByEncodedSize) {
  Make();
  const fs::path d = tmp_->path() / "many";
  fs::create_directories(d);
  for (int i = 0; i < 1200; ++i) WriteFile(d / Sprintf("f%04d", i), "");
  auto first = List("p1", d, 0, 0);
  EXPECT_EQ(first.entries.size(), 200u);
  EXPECT_EQ(first.next_offset, 200);
  auto big = List("p2", d, 200, 1000);
  // At most 500, and fewer when the encoded entries pass 48128 bytes (the
  // temporary folder's path is in every entry).
  std::size_t encoded = 0;
  for (const auto& e : big.entries) encoded += EncodeEntry(e).size() + 1;
  EXPECT_TRUE(big.entries.size() == 500u || (encoded <= 48128 && encoded + 150 > 48128))
      << big.entries.size() << " entries, " << encoded << " bytes";
  EXPECT_EQ(big.entries.front().name, "f0200");
  EXPECT_EQ(big.next_offset, 200 + static_cast<std::int64_t>(big.entries.size()));
  auto beyond = List("p3", d, 5000);
  EXPECT_TRUE(beyond.ok);
  EXPECT_TRUE(beyond.entries.empty());
  EXPECT_EQ(beyond.next_offset, 0);
  // Long names fill the 48128-byte budget before 500 entries.
  const fs::path l = tmp_->path() / "long";
  fs::create_directories(l);
  for (int i = 0; i < 300; ++i) WriteFile(l / (Sprintf("%03d", i) + std::string(240, 'n')), "");
  auto page = List("p4", l, 0, 500);
  EXPECT_LT(page.entries.size(), 300u);
  EXPECT_GT(page.entries.size(), 50u);
  EXPECT_EQ(page.next_offset, static_cast<std::int64_t>(page.entries.size()));
}

TEST_F(BrowseTest, NextPageSeesTheFolderAsItIsWhenItChanged) {
  Make();
  const fs::path d = tmp_->path() / "changing";
  fs::create_directories(d);
  for (int i = 0; i < 5; ++i) WriteFile(d / Sprintf("b%d", i), "");
  auto first = List("c1", d, 0, 2);
  EXPECT_THAT(Names(first), ::testing::ElementsAre("b0", "b1"));
  WriteFile(d / "a0", "");  // sorts first: the kept listing must not be used
  auto second = List("c2", d, 2, 2);
  EXPECT_THAT(Names(second), ::testing::ElementsAre("b1", "b2"));
}

TEST_F(BrowseTest, RefusesBadPaths) {
  Make();
  WriteFile(tmp_->path() / "plain", "x");
  const struct {
    std::string path;
    std::int64_t offset;
    std::string want;
  } kCases[] = {
      {"relative/path", 0, "invalid_path"},
      // A NUL would end the path early when it reaches the system.
      {tmp_->path().string() + std::string("\0/x", 3), 0, "invalid_path"},
      {"/no/such/folder", 0, "inaccessible_path"},
      {"plain", 0, ""},
      {"", -1, "invalid_offset"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    if (c.want.empty()) {
      path = (tmp_->path() / c.path).string();
    } else if (c.want == "invalid_offset") {
      path = tmp_->path().string();
    }
    auto r = List("b" + std::to_string(n++), path, c.offset);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want.empty() ? "not_a_directory" : c.want);
  }
}

TEST_F(BrowseTest, RootsHaveSlashAndHome) {
  Make();
  Send(Fs("fs_roots", "r1"));
  auto r = WaitFor("fs_result", "r1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  ASSERT_EQ(r->roots.size(), 2u);
  EXPECT_EQ(r->roots[0].path, "/");
  EXPECT_EQ(r->roots[1].name, "Home");
  EXPECT_EQ(r->roots[1].path, tmp_->path().string());
}

TEST_F(BrowseTest, FolderDownloadOffersAnArchiveThatStreamsAndIsRemoved) {
  Make();
  const fs::path d = tmp_->path() / "My:Docs";
  fs::create_directories(d / "sub");
  WriteFile(d / "a.txt", Pattern(50000));
  fs::create_symlink("a.txt", d / "sub" / "l");
  Send(Fs("fs_download", "dl1", d.string()));
  auto r = WaitFor("fs_result", "dl1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->transfer_id, "dl1");
  EXPECT_THAT(r->skipped, ::testing::ElementsAre("sub/l"));
  auto offer = WaitFor("download_offer");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->name, "My-Docs.zip");
  EXPECT_EQ(offer->request_id, "dl1");
  EXPECT_FALSE(fs::is_empty(spool_));
  // A second download while this one exists.
  Send(Fs("fs_download", "dl2", d.string()));
  auto busy = WaitFor("fs_result", "dl2");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->error, "another_download_active");
  // Stream it whole.
  FileMessage a = Typed("download_accept", "dl1");
  Send(a);
  std::string zip;
  for (;;) {
    auto got = Take();
    ASSERT_FALSE(got.empty());
    bool done = false;
    for (const auto& m : got) {
      if (m.type == "download_chunk") {
        zip += Base64StdDecode(m.data).value();
        FileMessage ack = Typed("download_chunk_ack", "dl1");
        ack.next = static_cast<std::int64_t>(zip.size());
        Send(ack);
      }
      if (m.type == "transfer_result") done = true;
    }
    if (done) break;
  }
  EXPECT_EQ(static_cast<std::int64_t>(zip.size()), offer->size);
  EXPECT_EQ(test_util::Sha(zip), offer->sha256);
  EXPECT_TRUE(fs::is_empty(spool_));  // the spool went with the download
}

TEST_F(BrowseTest, DownloadRefusalsAndCancel) {
  Make();
  WriteFile(tmp_->path() / "plain", "x");
  fs::create_symlink("/etc", tmp_->path() / "l");
  ASSERT_EQ(::mkfifo((tmp_->path() / "p").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string want;
  } kCases[] = {
      {(tmp_->path() / "l").string(), "link_not_supported"},
      {(tmp_->path() / "p").string(), "not_a_regular_file"},
      {"x/y", "invalid_path"},
      {(tmp_->path() / "plain").string() + std::string("\0.txt", 5), "invalid_path"},
      {"/no/such", "inaccessible_path"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const std::string id = "d" + std::to_string(n++);
    Send(Fs("fs_download", id, c.path));
    auto r = WaitFor("fs_result", id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error, c.want);
  }
  // Cancel after the offer ends the download and answers both ways.
  WriteFile(tmp_->path() / "f.bin", "abc");
  Send(Fs("fs_download", "c1", (tmp_->path() / "f.bin").string()));
  ASSERT_TRUE(WaitFor("download_offer").has_value());
  Take();
  Send(Fs("fs_cancel", "c1"));
  auto got = TakeAtLeast(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "transfer_result");
  EXPECT_EQ(got[0].error, "cancelled");
  EXPECT_EQ(got[1].type, "fs_result");
  EXPECT_EQ(got[1].error, "cancelled");
}

TEST_F(BrowseTest, LockGateAndStaleGeneration) {
  bool locked = true;
  Config c = BaseConfig();
  c.blocked = [&locked] { return locked; };
  Make(c);
  Send(Fs("fs_list", "g1", "/tmp/../tmp/"));
  auto r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "host_locked");
  EXPECT_EQ(r[0].path, "/tmp");
  locked = false;
  // One generation behind: refused with a transfer id, ignored without.
  host_->SetGeneration(5);
  host_->SetGeneration(3);
  EXPECT_FALSE(host_->SetSenderForGeneration("files-9", 4, [](std::string_view) { return true; }));
  Bind(5);
  FileMessage m = Typed("transfer_cancel", "t");
  m.generation = 4;
  Send(m);
  auto stale = Take();
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].error, "stale_or_wrong_session");
  EXPECT_EQ(stale[0].generation, 5u);
  FileMessage quiet = Fs("fs_roots", "q");
  quiet.generation = 4;
  Send(quiet);
  EXPECT_TRUE(Take().empty());
}

TEST_F(BrowseTest, MessageSizeLimit) {
  Make();
  // A valid message padded to exactly the limit is handled; one byte more
  // is ignored.
  FileMessage m = Typed("transfer_cancel", "none");
  m.session_id = "s1";
  m.generation = 1;
  m.type = "upload_chunk";
  std::string text = EncodeMessage(m);
  text.insert(text.size() - 1, std::string(kMaxMessageBytes - text.size(), ' '));
  ASSERT_EQ(text.size(), kMaxMessageBytes);
  host_->HandleMessage("files-1", 1, text);
  EXPECT_EQ(Take().size(), 1u);
  text.insert(text.size() - 1, " ");
  host_->HandleMessage("files-1", 1, text);
  EXPECT_TRUE(Take().empty());
}

TEST(NamesTest, Rules) {
  for (std::string_view ok : {"console.txt", "a", "report.pdf", "ünïcødé", "x.y.z"}) {
    EXPECT_TRUE(ValidateBasename(ok)) << ok;
  }
  for (std::string_view bad :
       {"con.txt", "Lpt1", "aux .log", "a.", "a ", "a:b", "a*", "", ".", ".."}) {
    EXPECT_FALSE(ValidateBasename(bad)) << bad;
  }
  EXPECT_FALSE(ValidateBasename(std::string(256, 'x')));
  EXPECT_TRUE(ValidateBasename(std::string(255, 'x')));
  EXPECT_EQ(SuffixedName("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(SuffixedName("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(SuffixedName("README", 2), "README (2)");
  EXPECT_EQ(SuffixedName(".profile", 1), " (1).profile");
  EXPECT_EQ(SafeArchiveTop("/x/My:Docs"), "My-Docs");
  EXPECT_EQ(SafeArchiveTop("/"), "archive");
  EXPECT_EQ(SafeArchiveTop("/x/..."), "archive");
  EXPECT_EQ(SafeArchiveTop("/x/ -a.b- "), "a.b");
  EXPECT_EQ(CleanPath("/a/../b//c/./"), "/b/c");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(NormalizeHash(" " + std::string(64, 'A') + "\n").value(), std::string(64, 'a'));
  EXPECT_FALSE(NormalizeHash(std::string(63, 'a')));
  EXPECT_EQ(TempIdPart("abc-_1"), "abc-_1");
  EXPECT_EQ(TempIdPart("a/b").size(), 32u);
  EXPECT_EQ(TempIdPart(std::string(65, 'a')).size(), 32u);
}

TEST(NamesTest, EscapedNamesComeBack) {
  const struct {
    std::string raw;
    std::string escaped;
  } kCases[] = {
      {"plain 100%.txt", "plain 100%.txt"},  // valid UTF-8 is kept
      {"caf\xe9", "caf%E9"},
      {"50%\xff", "50%25%FF"},
      {"ü\xc3", "ü%C3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeName(c.raw), c.escaped);
    EXPECT_EQ(UnescapeName(c.escaped), c.raw);
    EXPECT_TRUE(IsValidUtf8(EscapeName(c.raw)));
  }
  // Text that EscapeName would not make stays as it is.
  EXPECT_EQ(UnescapeName("a%41"), "a%41");
  EXPECT_EQ(UnescapePath("/d/caf%E9/x"), "/d/caf\xe9/x");
}

TEST_F(BrowseTest, NonUtf8NamesSurviveListingAndDownload) {
  Make();
  const fs::path d = tmp_->path() / "raw";
  fs::create_directories(d);
  WriteFile(d / "caf\xe9.txt", "latin-1 name");
  auto r = List("u1", d);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "caf%E9.txt");
  Send(Fs("fs_download", "u2", r.entries[0].path));
  auto dl = WaitFor("fs_result", "u2");
  ASSERT_TRUE(dl.has_value());
  EXPECT_TRUE(dl->ok) << dl->error;
  auto offer = WaitFor("download_offer");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->size, 12);
}

}  // namespace
}  // namespace qv::filetransfer
