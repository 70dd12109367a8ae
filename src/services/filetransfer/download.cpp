// Downloads to the viewer: an offer, an accept at a byte offset, chunks
// under a window of unacknowledged bytes, and completion with a record
// that answers a repeated accept.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/codec.h"
#include "core/format.h"
#include "services/filetransfer/host.h"
#include "services/filetransfer/names.h"
#include "services/filetransfer/state.h"

namespace qv::filetransfer {

namespace {

constexpr std::int64_t kWindowBytes = 131072;
constexpr std::size_t kCatchUpBytes = 1 << 20;

Result<std::string> RandomId() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Fail(Error::New("filetransfer: random source failed"));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

void Host::SendOfferLocked() {
  FileMessage o;
  o.type = "download_offer";
  o.transfer_id = download_->id;
  o.request_id = download_->request_id;
  o.name = download_->name;
  o.size = download_->size;
  o.sha256 = download_->sha256;
  SendLocked(std::move(o));
}

void Host::RewindDownloadLocked() {
  if (!download_) return;
  download_->acked = 0;
  download_->sent = 0;
  download_->pending_ends.clear();
  download_->epoch = ++download_epoch_;
}

void Host::InstallDownloadLocked(Prepared p, const std::string& id, const std::string& request_id,
                                 Clock::WallTime now) {
  auto d = std::make_unique<Download>();
  d->id = id;
  d->request_id = request_id;
  d->name = p.name;
  d->size = p.size;
  d->sha256 = p.sha256;
  d->file = std::move(p.file);
  d->file_id = p.file_id;
  d->temp_path = p.temp_path;
  p.temp_path.clear();  // the download owns the spool now
  d->last_activity = now;
  d->epoch = ++download_epoch_;
  download_ = std::move(d);
  SendOfferLocked();
  EmitLocked(MakeEvent("download", download_->name, "offered", 0, download_->size));
}

const Error& ErrOfferNotApproved() {
  static const Error err = Error::New("file transfer is no longer approved");
  return err;
}

const Error& ErrOfferNotRegularFile() {
  static const Error err = Error::New("selected file is not a regular file");
  return err;
}

const Error& ErrOfferTooLarge() {
  static const Error err = Error::New("file exceeds the configured transfer limit");
  return err;
}

const Error& ErrOfferBusy() {
  static const Error err = Error::New("another download is already active");
  return err;
}

Result<std::string> Host::OfferFile(const std::string& local_path) {
  if (closed_flag_.load()) return Fail(ErrOfferNotApproved());
  auto facts = LstatPath(local_path);
  if (!facts) return Fail(facts.error());
  if (!S_ISREG(facts->st_mode)) return Fail(ErrOfferNotRegularFile());
  const int raw = ::open(local_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) return Fail(ErrOfferNotRegularFile());
    return Fail(ErrnoError("open " + local_path, errno));
  }
  UniqueFd fd(raw);
  auto st = StatFd(raw);
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode) || IdOf(*st) != IdOf(*facts)) {
    return Fail(ErrOfferNotRegularFile());
  }
  if (cfg_.max_file_bytes > 0 && st->st_size > cfg_.max_file_bytes) {
    return Fail(ErrOfferTooLarge());
  }
  // Hashed before the lock is taken; a revoke or another offer meanwhile is
  // caught below.
  std::atomic<bool> never{false};
  auto prepared = PrepareFile(never, local_path, *st);
  if (!prepared) return Fail(Errorf("read %s: %s", local_path, prepared.error().Text()));
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (ClosedLocked()) {
      ReleasePrepared(*prepared);
      return Fail(ErrOfferNotApproved());
    }
    const auto now = clock_.Now();
    CleanupExpiredLocked(now);
    if (download_) {
      ReleasePrepared(*prepared);
      return Fail(ErrOfferBusy());
    }
    auto rid = RandomId();
    if (!rid) {
      ReleasePrepared(*prepared);
      return Fail(rid.error());
    }
    id = *rid;
    InstallDownloadLocked(std::move(*prepared), id, "", now);
  }
  Flush();
  return id;
}

void Host::HandleDownloadAcceptLocked(Clock::WallTime now, const FileMessage& m) {
  if (!download_ || download_->id != m.transfer_id) {
    if (!ReplayTerminalLocked("download", m)) {
      ReplyTransferLocked(m.transfer_id, "download", "no_such_transfer");
    }
    return;
  }
  Download& d = *download_;
  if (m.offset < 0 || m.offset > d.size) {
    return ReplyTransferLocked(d.id, "download", "offset_gap", d.name);
  }
  auto st = StatFd(d.file.get());
  if (!st || !S_ISREG(st->st_mode) || st->st_size != d.size || IdOf(*st) != d.file_id) {
    return FinishDownloadLocked("source_changed");
  }
  if (::lseek(d.file.get(), m.offset, SEEK_SET) != m.offset)
    return FinishDownloadLocked("seek_failed");
  d.acked = m.offset;
  d.sent = m.offset;
  d.pending_ends.clear();
  d.epoch = ++download_epoch_;
  d.last_activity = now;
  if (d.size == 0 || m.offset == d.size) return CompleteDownloadLocked();
  SendDownloadWindowLocked();
}

void Host::SendDownloadWindowLocked() {
  if (!download_ || !download_->file || !sender_) return;
  Download& d = *download_;
  // One chunk's buffer, kept with the download: at most one chunk is held.
  std::string& buf = d.chunk;
  while (d.sent < d.size && d.sent - d.acked < kWindowBytes) {
    const std::int64_t want = std::min(kChunkBytes, d.size - d.sent);
    buf.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(d.file.get(), buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FinishDownloadLocked("source_read_failed");
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < buf.size()) return FinishDownloadLocked("source_short_read");
    const std::int64_t start = d.sent;
    if (auto reason = d.HashUpTo(start); !reason.empty()) {
      return FinishDownloadLocked(reason);
    }
    while (!d.marks.empty() && d.marks.back().at >= start) d.marks.pop_back();
    d.marks.push_back({start, d.streamed});
    while (d.marks.size() > 1 && d.marks[1].at <= d.acked) d.marks.pop_front();
    d.streamed.Update(buf);
    d.hashed = start + want;
    // The last chunk goes out only when the whole stream has the offered
    // digest; otherwise the viewer would hold other bytes under it.
    if (d.hashed == d.size && d.streamed.HexDigest() != d.sha256) {
      return FinishDownloadLocked("source_changed");
    }
    d.sent += want;
    d.pending_ends.push_back(d.sent);
    FileMessage c;
    c.type = "download_chunk";
    c.transfer_id = d.id;
    c.offset = start;
    // A chunk the sender refuses is not lost: the window is rewound to it,
    // so the next acknowledgement (or the next accept, when nothing else is
    // in flight) sends it again.
    std::weak_ptr<Host> weak = weak_from_this();
    SendDataLocked(std::move(c), buf, [weak, id = d.id, epoch = d.epoch, start](bool ok) {
      if (ok) return;
      if (auto h = weak.lock()) h->OnChunkRefused(id, epoch, start);
    });
  }
}

std::string_view Host::Download::HashUpTo(std::int64_t start) {
  Download& d = *this;
  if (d.hashed == start) return {};
  if (d.hashed > start) {
    // Sent again from an earlier point: start from the digest as it stood
    // there, or from 0 when that is no longer kept.
    auto it = std::find_if(d.marks.rbegin(), d.marks.rend(),
                           [start](const Download::HashMark& m) { return m.at <= start; });
    if (it != d.marks.rend()) {
      d.streamed = it->state;
      d.hashed = it->at;
    } else {
      d.streamed = Sha256();
      d.hashed = 0;
    }
  }
  // The bytes before `start` that this stream has not read: the viewer
  // accepted at an offset it got earlier, and the digest must cover them.
  std::string buf;
  while (d.hashed < start) {
    buf.resize(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kCatchUpBytes), start - d.hashed)));
    const ssize_t n = ::pread(d.file.get(), buf.data(), buf.size(), d.hashed);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "source_read_failed";
    }
    if (n == 0) return "source_short_read";
    d.streamed.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    d.hashed += n;
  }
  return {};
}

void Host::OnChunkRefused(const std::string& id, std::uint64_t epoch, std::int64_t start) {
  {
    std::lock_guard lock(mu_);
    if (!download_ || download_->id != id || download_->epoch != epoch) return;
    Download& d = *download_;
    if (start >= d.sent) return;
    while (!d.pending_ends.empty() && d.pending_ends.back() > start) d.pending_ends.pop_back();
    d.sent = start;
    // The chunks queued after this one belong to the old window now.
    d.epoch = ++download_epoch_;
    if (::lseek(d.file.get(), start, SEEK_SET) != start) {
      FinishDownloadLocked("seek_failed");
    } else if (d.pending_ends.empty()) {
      // Nothing in flight would bring an acknowledgement: wait for the
      // viewer's next accept, as after a lost channel.
      RewindDownloadLocked();
    }
  }
  Flush();
}

void Host::HandleDownloadAckLocked(Clock::WallTime now, const FileMessage& m) {
  if (!download_ || download_->id != m.transfer_id) {
    return ReplyTransferLocked(m.transfer_id, "download", "no_such_transfer");
  }
  Download& d = *download_;
  if (d.pending_ends.empty() || m.next != d.pending_ends.front()) {
    return FinishDownloadLocked("ack_gap_or_duplicate");
  }
  d.pending_ends.pop_front();
  d.acked = m.next;
  d.last_activity = now;
  EmitLocked(MakeEvent("download", d.name, "progress", d.acked, d.size));
  if (d.acked == d.size) return CompleteDownloadLocked();
  SendDownloadWindowLocked();
}

void Host::CompleteDownloadLocked() {
  Download& d = *download_;
  d.CloseSource();
  const std::string id = d.id;
  const std::string name = d.name;
  const std::int64_t size = d.size;
  download_.reset();
  const std::string dest = DisplayDestination() + "/" + name;
  RecordTerminalLocked(id, "download", name, size, dest);
  FileMessage c;
  c.type = "download_complete";
  c.transfer_id = id;
  c.size = size;
  SendLocked(std::move(c));
  FileMessage r;
  r.type = "transfer_result";
  r.transfer_id = id;
  r.ok = true;
  r.direction = "download";
  r.name = name;
  r.destination = dest;
  SendLocked(std::move(r));
  EmitLocked(MakeEvent("download", name, "complete", size, size));
}

void Host::FinishDownloadLocked(std::string_view reason) {
  if (!download_) return;
  download_->CloseSource();
  const std::string id = download_->id;
  const std::string name = download_->name;
  download_.reset();
  ReplyTransferLocked(id, "download", reason, name);
  EmitLocked(MakeEvent("download", name, "failed", 0, 0, "", std::string(reason)));
}

}  // namespace qv::filetransfer
