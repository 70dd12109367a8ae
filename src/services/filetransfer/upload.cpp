// Uploads from the viewer into a folder of this computer: an exclusive
// temporary file beside the final name, chunks in order, a digest kept as
// they arrive, and a commit that never replaces an existing file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec.h"
#include "core/log.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/names.h"
#include "services/filetransfer/state.h"

namespace qv::filetransfer {

namespace {

constexpr std::size_t kMaxParts = 64;
constexpr int kMaxSuffix = 9999;

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The first free name among the parts as given and the last part suffixed
// (1 to 9999), as a path relative to the handle; "" when none is free or a
// lookup fails otherwise.
std::string UniqueDestination(const DirHandle& root, std::vector<std::string> parts) {
  const std::string name = parts.back();
  for (int n = 0; n <= kMaxSuffix; ++n) {
    parts.back() = n == 0 ? name : SuffixedName(name, n);
    const std::string rel = JoinParts(parts);
    auto st = root.Lstat(rel);
    if (!st) return ErrnoOf(st.error()) == ENOENT ? rel : std::string();
  }
  return {};
}

std::string DirOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

Result<void> PwriteAll(int fd, std::string_view bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("filetransfer: write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// Removes the upload temporaries in `dir` and its folders, `depth` levels
// down at most (a temporary sits beside its final name, at most one level
// above the last of the relative parts).
void SweepTempsBelow(const DirHandle& dir, std::size_t depth) {
  auto names = dir.ReadNames();
  if (!names) return;
  for (const auto& n : *names) {
    auto st = dir.Lstat(n);
    if (!st) continue;
    if (S_ISREG(st->st_mode) && IsUploadTempName(n)) {
      (void)dir.Unlink(n);
    } else if (S_ISDIR(st->st_mode) && depth > 0) {
      if (auto sub = dir.OpenDir(n)) SweepTempsBelow(*sub, depth - 1);
    }
  }
}

}  // namespace

// No upload of the session can run before its host exists, so every
// temporary found below the session folder then is a dead host's leftover.
void Host::SweepStaleUploadTemps(const std::string& dir) {
  if (auto root = DirHandle::Open(dir)) SweepTempsBelow(*root, kMaxParts - 1);
}

const Host::Terminal* Host::FinishedUploadLocked(const std::string& id) const {
  auto it = terminals_.find(id);
  return it == terminals_.end() || it->second.direction != "upload" ? nullptr : &it->second;
}

void Host::DropUploadLocked() {
  if (!upload_) return;
  upload_->RemoveTemp();
  upload_.reset();
}

void Host::FailUploadLocked(std::string_view reason) {
  if (!upload_) return;
  const std::string id = upload_->id;
  const std::string name = upload_->name;
  DropUploadLocked();
  ReplyTransferLocked(id, "upload", reason, name);
  EmitLocked(MakeEvent("upload", name, "failed", 0, 0, "", std::string(reason)));
}

Result<std::int64_t> Host::VolumeRoomCheck(const std::string& dir, std::int64_t size) const {
  if (cfg_.upload_reserve_bytes < 0) return 0;
  auto v = cfg_.volume_space ? cfg_.volume_space(dir) : StatVolume(dir);
  if (!v) return 0;  // unknown: the write itself will tell
  const auto need =
      static_cast<std::uint64_t>(size) + static_cast<std::uint64_t>(cfg_.upload_reserve_bytes);
  if (v->available < need) return Fail(Error::New("invalid_size"));
  return static_cast<std::int64_t>(v->available);
}

void Host::HandleUploadRequestLocked(Clock::WallTime now, const FileMessage& m) {
  const std::string& id = m.transfer_id;
  if (!ValidateBasename(m.name)) return ReplyTransferLocked(id, "upload", "invalid_name");
  const auto refuse = [&](std::string_view reason) {
    ReplyTransferLocked(id, "upload", reason, m.name);
  };
  if (m.size < 0 || (cfg_.max_file_bytes > 0 && m.size > cfg_.max_file_bytes)) {
    return refuse("invalid_size");
  }
  auto hash = NormalizeHash(m.sha256);
  if (!hash) return refuse("invalid_hash");
  std::vector<std::string> parts = m.relative_parts;
  if (parts.empty()) {
    parts.push_back(m.name);
  } else {
    if (parts.size() > kMaxParts || parts.back() != m.name) return refuse("invalid_name");
    for (const auto& p : parts) {
      if (!ValidateBasename(p)) return refuse("invalid_name");
    }
  }
  // A repeated request for a finished file gets its result again; the id
  // reused for another file gets no success it did not earn.
  if (const Terminal* t = FinishedUploadLocked(id)) {
    if (t->name != m.name || t->size != m.size || t->sha256 != *hash) {
      return refuse("manifest_changed");
    }
    ReplayTerminalLocked("upload", m);
    return;
  }
  if (upload_) {
    if (upload_->id != id) return refuse("another_upload_active");
    if (upload_->name != m.name || upload_->size != m.size || upload_->expected_hash != *hash) {
      DropUploadLocked();
      return refuse("manifest_changed");
    }
    if (m.offset > upload_->written) return refuse("offset_gap");
    upload_->last_activity = now;
    FileMessage r;
    r.type = "upload_ready";
    r.transfer_id = id;
    r.offset = upload_->written;
    r.destination = upload_->final_abs;
    SendLocked(std::move(r));
    return;
  }
  // Both sides are non-negative, so the difference cannot overflow where
  // the sum could.
  if (cfg_.session_budget_bytes > 0 && m.size > cfg_.session_budget_bytes - committed_) {
    return refuse("session_budget_exceeded");
  }
  // The destination folder, and the identity it must keep.
  std::string root_dir = dir_;
  FileId want = dir_id_;
  const bool session = m.destination_dir.empty();
  if (!session) {
    if (m.destination_dir.front() != '/') return refuse("invalid_destination");
    root_dir = CleanPath(m.destination_dir);
    auto st = LstatPath(root_dir);
    if (!st) return refuse("destination_unavailable");
    if (!S_ISDIR(st->st_mode)) return refuse("invalid_destination");
    want = IdOf(*st);
  } else if (!DirIdentityOk()) {
    return refuse("destination_escape");
  }
  auto root = DirHandle::Open(root_dir);
  if (!root) {
    const int err = ErrnoOf(root.error());
    return refuse(err == ELOOP || err == ENOTDIR ? "destination_changed"
                                                 : "destination_unavailable");
  }
  auto own = root->Stat();
  if (!own) return refuse("destination_unavailable");
  if (!S_ISDIR(own->st_mode) || IdOf(*own) != want) return refuse("destination_changed");
  // A file that would leave the volume short of its reserve is refused up
  // front rather than failing half-way with the disk full.
  if (auto room = VolumeRoomCheck(root_dir, m.size); !room) return refuse(room.error().Text());
  const std::vector<std::string> dirs(parts.begin(), parts.end() - 1);
  if (!dirs.empty()) {
    if (auto ok = root->MkdirAll(JoinParts(dirs)); !ok) return refuse("destination_unavailable");
  }
  const std::string final_rel = UniqueDestination(*root, parts);
  if (final_rel.empty()) return refuse("destination_unavailable");
  const std::string folder = DirOf(final_rel);
  const std::string temp_name = UploadTempName(id);
  const std::string temp_rel = folder.empty() ? temp_name : folder + "/" + temp_name;
  auto temp_dir = root->OpenDir(folder);
  if (!temp_dir) return refuse("temp_create_failed");
  auto file = temp_dir->CreateExclusive(temp_name, 0600);
  if (!file) return refuse("temp_create_failed");
  auto up = std::make_unique<Upload>();
  up->id = id;
  up->name = m.name;
  up->size = m.size;
  up->expected_hash = *hash;
  up->root = std::make_unique<DirHandle>(std::move(*root));
  up->root_dir = root_dir;
  up->session_dir = session;
  up->temp_rel = temp_rel;
  up->temp_dir = std::make_unique<DirHandle>(std::move(*temp_dir));
  up->temp_leaf = temp_name;
  up->final_rel = final_rel;
  up->final_abs = (root_dir == "/" ? std::string() : root_dir) + "/" + final_rel;
  up->parts = parts;
  up->file = std::move(*file);
  up->last_activity = now;
  upload_ = std::move(up);
  FileMessage r;
  r.type = "upload_ready";
  r.transfer_id = id;
  r.destination = upload_->final_abs;
  SendLocked(std::move(r));
  EmitLocked(MakeEvent("upload", m.name, "started", 0, m.size, upload_->final_abs));
}

void Host::HandleUploadChunkLocked(Clock::WallTime now, const FileMessage& m) {
  if (!upload_ || upload_->id != m.transfer_id) {
    return ReplyTransferLocked(m.transfer_id, "upload", "no_such_transfer");
  }
  Upload& up = *upload_;
  if (m.offset != up.written) return FailUploadLocked("chunk_gap_or_duplicate");
  std::string& data = up.chunk;
  if (!Base64StdDecodeTo(m.data, data) || data.empty() ||
      static_cast<std::int64_t>(data.size()) > kChunkBytes ||
      up.written + static_cast<std::int64_t>(data.size()) > up.size) {
    return FailUploadLocked("invalid_chunk");
  }
  if (up.session_dir && !DirIdentityOk()) return FailUploadLocked("destination_escape");
  if (!PwriteAll(up.file.get(), data, m.offset)) return FailUploadLocked("temp_write_failed");
  up.hash.Update(data);
  up.written += static_cast<std::int64_t>(data.size());
  up.last_activity = now;
  FileMessage r;
  r.type = "upload_chunk_ack";
  r.transfer_id = up.id;
  r.offset = m.offset;
  r.next = up.written;
  SendLocked(std::move(r));
  EmitLocked(MakeEvent("upload", up.name, "progress", up.written, up.size));
}

void Host::HandleUploadCompleteLocked(Clock::WallTime now, const FileMessage& m) {
  if (!upload_ || upload_->id != m.transfer_id) {
    if (const Terminal* t = FinishedUploadLocked(m.transfer_id); t && !m.sha256.empty()) {
      auto h = NormalizeHash(m.sha256);
      if (!h || *h != t->sha256) {
        return ReplyTransferLocked(m.transfer_id, "upload", "manifest_changed", t->name);
      }
    }
    if (!ReplayTerminalLocked("upload", m)) {
      ReplyTransferLocked(m.transfer_id, "upload", "no_such_transfer");
    }
    return;
  }
  Upload& up = *upload_;
  up.last_activity = now;
  if (up.written < up.size) return FailUploadLocked("incomplete_file");
  if (!m.sha256.empty()) {
    auto h = NormalizeHash(m.sha256);
    if (!h || *h != up.expected_hash) return FailUploadLocked("manifest_changed");
  }
  if (closed_flag_.load()) return FailUploadLocked("ended");
  if (::fsync(up.file.get()) != 0) return FailUploadLocked("temp_sync_failed");
  auto st = StatFd(up.file.get());
  if (!st || st->st_size != up.size) return FailUploadLocked("incomplete_file");
  // The digest was kept chunk by chunk as each was written at its place;
  // the size and identity checks here and below stand for re-reading it.
  if (up.hash.HexDigest() != up.expected_hash) return FailUploadLocked("hash_mismatch");
  if (up.session_dir && !DirIdentityOk()) return FailUploadLocked("destination_escape");
  auto temp = up.root->Lstat(up.temp_rel);
  if (!temp || !S_ISREG(temp->st_mode) || IdOf(*temp) != IdOf(*st)) {
    return FailUploadLocked("temp_changed");
  }
  if (auto taken = up.root->Lstat(up.final_rel); taken || ErrnoOf(taken.error()) != ENOENT) {
    const std::string again = UniqueDestination(*up.root, up.parts);
    if (again.empty()) return FailUploadLocked("destination_exists");
    up.final_rel = again;
    up.final_abs = (up.root_dir == "/" ? std::string() : up.root_dir) + "/" + again;
  }
  auto commit = up.root->LinkNoReplace(up.temp_rel, up.final_rel);
  if (!commit) {
    return FailUploadLocked(ErrnoOf(commit.error()) == EEXIST ? "destination_exists"
                                                              : "commit_failed");
  }
  if (*commit == CommitKind::kRenamed) up.temp_leaf.clear();  // the name moved
  auto fin = up.root->Lstat(up.final_rel);
  if (!fin || !S_ISREG(fin->st_mode) || IdOf(*fin) != IdOf(*st)) {
    (void)up.root->Unlink(up.final_rel);
    return FailUploadLocked("commit_changed");
  }
  const std::string id = up.id;
  const std::string name = up.name;
  const std::string dest = up.final_abs;
  const std::int64_t size = up.size;
  const std::string digest = up.expected_hash;
  DropUploadLocked();
  committed_ += size;
  RecordTerminalLocked(id, "upload", name, size, dest, digest);
  FileMessage r;
  r.type = "transfer_result";
  r.transfer_id = id;
  r.ok = true;
  r.direction = "upload";
  r.name = name;
  r.destination = dest;
  SendLocked(std::move(r));
  EmitLocked(MakeEvent("upload", name, "complete", committed_, size, dest));
}

}  // namespace qv::filetransfer
