#include "services/filetransfer/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/folders.h"
#include "core/format.h"
#include "core/log.h"
#include "services/filetransfer/names.h"
#include "services/filetransfer/state.h"

namespace qv::filetransfer {

namespace {

constexpr std::string_view kBrand = "Zelmiranth";
constexpr std::size_t kMaxTerminals = 32;

Result<void> MakeDirs(const std::string& path) {
  std::string upto;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    upto = path.substr(0, j);
    if (!upto.empty() && ::mkdir(upto.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + upto, errno));
    }
    i = j + 1;
  }
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoError("realpath " + path, errno));
  return std::string(buf);
}

Result<std::string> SecureSessionDir(const std::string& root, const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos) {
    return Fail(Error::New("invalid session id"));
  }
  const std::string brand = root + "/" + std::string(kBrand);
  const std::string session = brand + "/" + id;
  if (auto ok = MakeDirs(session); !ok) return Fail(ok.error());
  auto real_root = RealPath(root);
  if (!real_root) return Fail(real_root.error());
  auto real_session = RealPath(session);
  if (!real_session) return Fail(real_session.error());
  const std::string want_brand =
      (*real_root == "/" ? std::string() : *real_root) + "/" + std::string(kBrand);
  if (*real_session != want_brand + "/" + id || !real_session->starts_with(want_brand + "/")) {
    return Fail(Errorf("destination escapes the %s directory", kBrand));
  }
  auto st = LstatPath(session);
  if (!st || !S_ISDIR(st->st_mode)) return Fail(Error::New("destination is not a real directory"));
  return *real_session;
}

std::int64_t CommittedBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    // An upload's temporary is not committed, even when a sweep missed it.
    if (sec || !fs::is_regular_file(st) || IsUploadTempName(it->path().filename().string())) {
      continue;
    }
    const auto size = it->file_size(sec);
    if (!sec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace

Result<std::string> DefaultRoot() {
  auto dir = UserDownloadsDir();
  if (!dir || dir->empty())
    return Fail(Error::New("cannot resolve the current user's home directory"));
  return dir->string();
}

Host::Host(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : RealClock()),
      outbox_(cfg_.controller) {}

Result<std::shared_ptr<Host>> Host::New(Config cfg) {
  if (cfg.max_file_bytes < 0) cfg.max_file_bytes = 0;
  if (cfg.session_budget_bytes < 0) cfg.session_budget_bytes = 0;
  if (cfg.resume_lease <= std::chrono::nanoseconds::zero())
    cfg.resume_lease = std::chrono::seconds(60);
  if (cfg.upload_reserve_bytes == 0) cfg.upload_reserve_bytes = 256ll << 20;
  if (cfg.spool_dir.empty()) cfg.spool_dir = ArchiveSpoolDir();
  if (cfg.home_dir.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) cfg.home_dir = home;
  }
  auto dir = SecureSessionDir(cfg.destination_root, cfg.session_id);
  if (!dir) return Fail(dir.error());
  auto st = LstatPath(*dir);
  if (!st) return Fail(st.error());
  std::shared_ptr<Host> host(new Host(std::move(cfg)));
  host->dir_ = *dir;
  host->dir_id_ = IdOf(*st);
  SweepStaleUploadTemps(*dir);
  host->committed_ = CommittedBytes(*dir);
  const std::string spool = host->cfg_.spool_dir;
  const auto now = host->clock_.Now();
  host->prep_exec_.Post([spool, now] { SweepStaleArchives(spool, now); });
  return host;
}

Host::~Host() { Close(); }

// ---- Senders and generations ---------------------------------------------------

void Host::SetGeneration(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation > generation_) generation_ = generation;
}

bool Host::SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                                  webrtc::ChannelSender send) {
  {
    std::lock_guard lock(mu_);
    if (ClosedLocked() || generation != generation_) return false;
    InstallSenderLocked(sender_id, std::move(send));
  }
  Flush();
  return true;
}

void Host::SetSenderFor(const std::string& sender_id, webrtc::ChannelSender send) {
  {
    std::lock_guard lock(mu_);
    InstallSenderLocked(sender_id, std::move(send));
  }
  Flush();
}

void Host::InstallSenderLocked(const std::string& id, webrtc::ChannelSender send) {
  sender_ = send ? std::make_shared<const webrtc::ChannelSender>(std::move(send)) : nullptr;
  sender_id_ = sender_ ? id : std::string();
  if (sender_ && download_) SendOfferLocked();
}

void Host::Publish() {
  {
    std::lock_guard lock(mu_);
    if (!ClosedLocked() && download_) SendOfferLocked();
  }
  Flush();
}

void Host::ClearSenderFor(const std::string& sender_id) {
  std::lock_guard lock(mu_);
  if (sender_id != sender_id_) return;
  sender_.reset();
  sender_id_.clear();
  RewindDownloadLocked();
}

// ---- Outbound -----------------------------------------------------------------------

bool Host::SendLocked(FileMessage m, std::function<void(bool)> done) {
  if (!sender_) return false;
  m.session_id = cfg_.session_id;
  m.generation = generation_;
  outbox_.Send(sender_, EncodeMessage(m), std::move(done));
  return true;
}

bool Host::SendDataLocked(FileMessage m, std::string_view raw, std::function<void(bool)> done) {
  if (!sender_) return false;
  m.session_id = cfg_.session_id;
  m.generation = generation_;
  std::string text = outbox_.Buffer();
  AppendDataMessage(m, raw, text);
  outbox_.Send(sender_, std::move(text), std::move(done));
  return true;
}

void Host::EmitLocked(Event e) { outbox_.Emit(std::move(e)); }

void Host::ReplyTransferLocked(const std::string& id, std::string_view direction,
                               std::string_view error, std::string_view name) {
  FileMessage r;
  r.type = "transfer_result";
  r.transfer_id = id;
  r.direction = std::string(direction);
  r.error = std::string(error);
  r.name = std::string(name);
  SendLocked(std::move(r));
}

// ---- Inbound ------------------------------------------------------------------------

void Host::HandleMessage(const std::string& sender_id, std::uint64_t generation,
                         std::string_view bytes) {
  auto m = ParseMessage(bytes);
  if (!m) return;
  {
    std::lock_guard lock(mu_);
    if (ClosedLocked()) return;
    if (sender_id.empty() || sender_id != sender_id_ || generation != generation_) return;
    DispatchLocked(*m);
  }
  Flush();
}

void Host::HandleMessageUnbound(std::string_view bytes) {
  auto m = ParseMessage(bytes);
  if (!m) return;
  {
    std::lock_guard lock(mu_);
    if (ClosedLocked()) return;
    DispatchLocked(*m);
  }
  Flush();
}

void Host::DispatchLocked(const FileMessage& m) {
  if (m.session_id != cfg_.session_id || m.generation != generation_) {
    if (!m.transfer_id.empty()) {
      ReplyTransferLocked(m.transfer_id, m.direction, "stale_or_wrong_session");
    }
    return;
  }
  const auto now = clock_.Now();
  CleanupExpiredLocked(now);
  const bool upload_type =
      m.type == "upload_request" || m.type == "upload_chunk" || m.type == "upload_complete";
  if (cfg_.write_blocked && !m.transfer_id.empty() && upload_type && cfg_.write_blocked()) {
    if (upload_ && upload_->id == m.transfer_id) DropUploadLocked();
    ReplyTransferLocked(m.transfer_id, m.direction, "join_guard");
    return;
  }
  const bool fs_request = m.type == "fs_list" || m.type == "fs_roots" || m.type == "fs_download";
  if (cfg_.blocked) {
    if (fs_request && !m.request_id.empty() && cfg_.blocked()) {
      FileMessage r;
      r.type = "fs_result";
      r.request_id = m.request_id;
      r.op = m.type == "fs_list" ? "list" : m.type == "fs_roots" ? "roots" : "download";
      r.error = "host_locked";
      r.path = CleanPath(m.path);
      SendLocked(std::move(r));
      return;
    }
    if (m.type == "upload_request" && !m.transfer_id.empty() && cfg_.blocked()) {
      ReplyTransferLocked(m.transfer_id, m.direction, "host_locked");
      return;
    }
  }
  if (fs_request || m.type == "fs_cancel") {
    HandleFsMessageLocked(m);
    return;
  }
  if (m.transfer_id.empty()) return;
  if (m.type == "upload_request") {
    HandleUploadRequestLocked(now, m);
  } else if (m.type == "upload_chunk") {
    HandleUploadChunkLocked(now, m);
  } else if (m.type == "upload_complete") {
    HandleUploadCompleteLocked(now, m);
  } else if (m.type == "download_accept") {
    HandleDownloadAcceptLocked(now, m);
  } else if (m.type == "download_chunk_ack") {
    HandleDownloadAckLocked(now, m);
  } else if (m.type == "transfer_cancel") {
    if (upload_ && upload_->id == m.transfer_id) {
      DropUploadLocked();
      ReplyTransferLocked(m.transfer_id, "upload", "cancelled");
    } else if (download_ && download_->id == m.transfer_id) {
      FinishDownloadLocked("cancelled");
    }
  }
}

void Host::CleanupExpiredLocked(Clock::WallTime now) {
  if (upload_ && now - upload_->last_activity > cfg_.resume_lease) DropUploadLocked();
  if (download_ && now - download_->last_activity > cfg_.resume_lease) {
    download_->CloseSource();
    download_.reset();
  }
}

// ---- Finished transfers -----------------------------------------------------------

void Host::RecordTerminalLocked(const std::string& id, std::string_view direction,
                                const std::string& name, std::int64_t size,
                                const std::string& destination, std::string_view sha256) {
  if (id.empty()) return;
  terminals_[id] =
      Terminal{std::string(direction), name, size, destination, clock_.Now(), std::string(sha256)};
  while (terminals_.size() > kMaxTerminals) {
    auto oldest = terminals_.begin();
    for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    terminals_.erase(oldest);
  }
}

bool Host::ReplayTerminalLocked(std::string_view direction, const FileMessage& m) {
  auto it = terminals_.find(m.transfer_id);
  if (it == terminals_.end() || it->second.direction != direction) return false;
  const Terminal& t = it->second;
  if (direction == "download") {
    FileMessage c;
    c.type = "download_complete";
    c.transfer_id = m.transfer_id;
    c.size = t.size;
    SendLocked(std::move(c));
  }
  FileMessage r;
  r.type = "transfer_result";
  r.transfer_id = m.transfer_id;
  r.ok = true;
  r.direction = std::string(direction);
  r.name = t.name;
  r.destination = t.destination;
  SendLocked(std::move(r));
  return true;
}

bool Host::DirIdentityOk() const {
  auto st = LstatPath(dir_);
  return st && S_ISDIR(st->st_mode) && IdOf(*st) == dir_id_;
}

// ---- Window, cancel, close --------------------------------------------------------

std::string Host::DisplayDestination() const { return std::string(kBrand) + "/" + cfg_.session_id; }

Status Host::GetStatus() {
  std::lock_guard lock(mu_);
  Status s;
  if (ClosedLocked()) return s;
  s.granted = true;
  s.destination = DisplayDestination();
  if (upload_) {
    s.active = true;
    s.direction = "upload";
    s.name = upload_->name;
    s.bytes = upload_->written;
    s.total = upload_->size;
  } else if (download_) {
    s.active = true;
    s.direction = "download";
    s.name = download_->name;
    s.bytes = download_->acked;
    s.total = download_->size;
  }
  return s;
}

void Host::Cancel(std::string_view direction, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (ClosedLocked()) return;
    if (direction == "upload" && upload_) {
      const std::string id = upload_->id;
      DropUploadLocked();
      ReplyTransferLocked(id, "upload", reason);
    } else if (direction == "download" && download_) {
      const std::string id = download_->id;
      const std::string name = download_->name;
      download_->CloseSource();
      download_.reset();
      ReplyTransferLocked(id, "download", reason, name);
    }
  }
  Flush();
}

void Host::Close() {
  closed_flag_.store(true);
  std::map<std::string, CancelFlag> inflight;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sender_.reset();
    sender_id_.clear();
    DropUploadLocked();
    if (download_) {
      download_->CloseSource();
      download_.reset();
    }
    inflight.swap(fs_inflight_);
    fs_preparing_.clear();
  }
  for (auto& [id, flag] : inflight) flag->store(true);
  // Running browse tasks see their flags; their replies are dropped and
  // their prepared sources released.
  list_exec_.Close();
  prep_exec_.Close();
}

}  // namespace qv::filetransfer
