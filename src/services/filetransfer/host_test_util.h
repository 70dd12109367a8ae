// A file host in a temporary folder with a recording channel, for the host's
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/scoped_temp_dir.h"
#include "services/filetransfer/digest.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/wire.h"
#include "testing/wait_until.h"

namespace qv::filetransfer::test_util {

namespace fs = std::filesystem;

inline std::string Sha(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class HostFixture : public ::testing::Test {
 public:
  void SetUp() override {
    auto t = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    root_ = tmp_->path() / "Downloads";
    spool_ = tmp_->path() / "spool";
    fs::create_directories(root_);
    fs::create_directories(spool_);
    controller_ = std::make_shared<RecordingController>();
  }
  void TearDown() override {
    if (host_) host_->Close();
    host_.reset();
  }

  Config BaseConfig() {
    Config c;
    c.session_id = "s1";
    c.destination_root = root_.string();
    c.clock = &clock_;
    c.controller = controller_;
    c.spool_dir = spool_.string();
    c.home_dir = tmp_->path().string();
    c.upload_reserve_bytes = -1;
    return c;
  }
  void Make(std::optional<Config> cfg = std::nullopt) {
    auto h = Host::New(cfg ? *cfg : BaseConfig());
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    host_ = *h;
    Bind();
  }
  void Bind(std::uint64_t generation = 1) {
    ASSERT_TRUE(host_->SetSenderForGeneration("files-1", generation, [this](std::string_view b) {
      std::lock_guard lock(mu_);
      if (!accept_) return false;
      out_.emplace_back(b);
      return true;
    }));
    gen_ = generation;
  }

  void Send(FileMessage m) {
    if (m.session_id.empty()) m.session_id = "s1";
    if (m.generation == 0) m.generation = gen_;
    host_->HandleMessage("files-1", gen_, EncodeMessage(m));
  }
  // Everything sent since the last call, parsed.
  std::vector<FileMessage> Take() {
    std::lock_guard lock(mu_);
    std::vector<FileMessage> got;
    for (const auto& b : out_) {
      auto m = ParseMessage(b);
      EXPECT_TRUE(m.has_value());
      if (m) got.push_back(*m);
    }
    out_.clear();
    return got;
  }
  // Everything sent once at least `n` messages are there: replies queued
  // while another thread drains the outbox arrive after the call returns.
  std::vector<FileMessage> TakeAtLeast(std::size_t n) {
    qv::test::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return out_.size() >= n;
        },
        std::chrono::seconds(20));
    return Take();
  }
  // Waits for a message of `type` (a browse reply comes from another task).
  std::optional<FileMessage> WaitFor(std::string_view type, std::string_view request_id = "") {
    std::optional<FileMessage> found;
    qv::test::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (std::size_t i = 0; i < out_.size(); ++i) {
            auto m = ParseMessage(out_[i]);
            if (m && m->type == type && (request_id.empty() || m->request_id == request_id)) {
              found = m;
              out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20));
    return found;
  }
  void SetAccept(bool on) {
    std::lock_guard lock(mu_);
    accept_ = on;
  }

  FileMessage Request(std::string id, std::string name, std::string_view content) {
    FileMessage m;
    m.type = "upload_request";
    m.transfer_id = std::move(id);
    m.name = std::move(name);
    m.size = static_cast<std::int64_t>(content.size());
    m.sha256 = Sha(content);
    return m;
  }
  FileMessage Chunk(std::string id, std::int64_t offset, std::string_view bytes) {
    FileMessage m;
    m.type = "upload_chunk";
    m.transfer_id = std::move(id);
    m.offset = offset;
    m.data = Base64StdEncode(bytes);
    return m;
  }
  FileMessage Typed(std::string type, std::string id) {
    FileMessage m;
    m.type = std::move(type);
    m.transfer_id = std::move(id);
    return m;
  }
  // A whole upload; the last message the host sent.
  FileMessage Upload(const std::string& id, const std::string& name, std::string_view content) {
    Send(Request(id, name, content));
    for (std::size_t off = 0; off < content.size(); off += kChunkBytes) {
      Send(Chunk(id, static_cast<std::int64_t>(off), content.substr(off, kChunkBytes)));
    }
    Send(Typed("upload_complete", id));
    auto got = Take();
    return got.empty() ? FileMessage{} : got.back();
  }
  fs::path SessionDir() const { return root_ / "Zelmiranth" / "s1"; }

  std::optional<ScopedTempDir> tmp_;
  fs::path root_;
  fs::path spool_;
  FakeClock clock_;
  std::shared_ptr<RecordingController> controller_;
  std::shared_ptr<Host> host_;
  std::uint64_t gen_ = 1;
  std::mutex mu_;
  std::vector<std::string> out_;
  bool accept_ = true;
};

}  // namespace qv::filetransfer::test_util
