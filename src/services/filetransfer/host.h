// The file transfer host of one approved session: the "files" channel's
// protocol with uploads into this computer, downloads to the viewer, remote
// browsing and folder archives. The signaling side creates it when the
// session connects and closes it when the session ends; each peer of the
// session binds its "files" channel through the ChannelHost surface.
//
// Threads: inbound messages arrive on the channel's delivery task; OfferFile
// on the window's task; browse requests run on the host's own executors.
// All state is under one mutex; replies and window events are queued under
// it and delivered after it is released (Outbox), so a sender that blocks
// or a listener that calls back in never stalls the host.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/services.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/serial_executor.h"
#include "services/filetransfer/archive.h"
#include "services/filetransfer/confined.h"
#include "services/filetransfer/controller.h"
#include "services/filetransfer/digest.h"
#include "services/filetransfer/outbox.h"
#include "services/filetransfer/wire.h"

namespace qv::filetransfer {

struct Config {
  std::string session_id;
  // The session folder is made below it; the signaling side passes
  // DefaultRoot().
  std::string destination_root;
  std::int64_t max_file_bytes = 0;           // 0 or negative: no limit
  std::int64_t session_budget_bytes = 0;     // 0 or negative: no limit
  std::chrono::nanoseconds resume_lease{0};  // 0 or negative: 60 s
  Clock* clock = nullptr;                    // null: RealClock()
  std::shared_ptr<Controller> controller;    // the window's events, optional
  std::function<bool()> blocked;             // lock gate, optional
  std::function<bool()> write_blocked;       // join guard, optional
  // Free bytes an upload must leave on its volume; 0: 256 MiB, negative:
  // none.
  std::int64_t upload_reserve_bytes = 0;
  // Folder of archive spools; "": ArchiveSpoolDir().
  std::string spool_dir;
  // The home folder offered as a browse root; "": $HOME.
  std::string home_dir;
  // Volume statistics (tests); null: statvfs.
  VolumeSpaceFn volume_space;
};

// The user's Downloads folder, or "cannot resolve the current user's home
// directory".
Result<std::string> DefaultRoot();

// Why OfferFile refused a file: "file transfer is no longer approved",
// "selected file is not a regular file", "file exceeds the configured
// transfer limit", "another download is already active". A file that cannot
// be opened or read fails with the system's error instead.
const Error& ErrOfferNotApproved();
const Error& ErrOfferNotRegularFile();
const Error& ErrOfferTooLarge();
const Error& ErrOfferBusy();

class Host final : public webrtc::ChannelHost, public std::enable_shared_from_this<Host> {
 public:
  static Result<std::shared_ptr<Host>> New(Config cfg);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // webrtc::ChannelHost:
  bool SetSenderForGeneration(const std::string& sender_id, std::uint64_t generation,
                              webrtc::ChannelSender send) override;
  void HandleMessage(const std::string& sender_id, std::uint64_t generation,
                     std::string_view bytes) override;
  void ClearSenderFor(const std::string& sender_id) override;
  void Publish() override;

  // Raises the session generation; lower values and 0 change nothing.
  void SetGeneration(std::uint64_t generation);
  // Installs a sender without the generation test ("" for SetSender).
  void SetSenderFor(const std::string& sender_id, webrtc::ChannelSender send);
  void ClearSender() { ClearSenderFor(""); }
  // Dispatch without the sender test.
  void HandleMessageUnbound(std::string_view bytes);

  // The local user offers a file; its transfer id.
  Result<std::string> OfferFile(const std::string& local_path);
  Status GetStatus();
  // "Zelmiranth/<session id>".
  std::string DisplayDestination() const;
  // Host-side cancel of the upload or download in progress ("upload",
  // "download") with `reason`.
  void Cancel(std::string_view direction, std::string_view reason);
  // Stops the host at once without its lock; Close follows.
  void Revoke() { closed_flag_.store(true); }
  void Close();

  // The resolved session folder.
  const std::string& SessionDir() const { return dir_; }

 private:
  struct Upload;
  struct Download;
  struct Terminal {
    std::string direction;
    std::string name;
    std::int64_t size = 0;
    std::string destination;
    Clock::WallTime at;
    std::string sha256;  // an upload's content digest, so a reused id is told apart
  };
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  explicit Host(Config cfg);

  // host.cpp
  bool ClosedLocked() const { return closed_ || closed_flag_.load(); }
  void DispatchLocked(const FileMessage& m);
  bool SendLocked(FileMessage m, std::function<void(bool)> done = {});
  // The same for a message whose "data" is the base64 of `raw`, written
  // straight into a reused buffer.
  bool SendDataLocked(FileMessage m, std::string_view raw, std::function<void(bool)> done);
  void EmitLocked(Event e);
  void ReplyTransferLocked(const std::string& id, std::string_view direction,
                           std::string_view error, std::string_view name = "");
  void InstallSenderLocked(const std::string& id, webrtc::ChannelSender send);
  void CleanupExpiredLocked(Clock::WallTime now);
  void RecordTerminalLocked(const std::string& id, std::string_view direction,
                            const std::string& name, std::int64_t size,
                            const std::string& destination, std::string_view sha256 = "");
  bool ReplayTerminalLocked(std::string_view direction, const FileMessage& m);
  bool DirIdentityOk() const;

  // upload.cpp
  void HandleUploadRequestLocked(Clock::WallTime now, const FileMessage& m);
  void HandleUploadChunkLocked(Clock::WallTime now, const FileMessage& m);
  void HandleUploadCompleteLocked(Clock::WallTime now, const FileMessage& m);
  void FailUploadLocked(std::string_view reason);
  void DropUploadLocked();
  // The finished upload recorded under `id`, or null.
  const Terminal* FinishedUploadLocked(const std::string& id) const;
  Result<std::int64_t> VolumeRoomCheck(const std::string& dir, std::int64_t size) const;
  // Removes what uploads of a host that died left below the session folder.
  static void SweepStaleUploadTemps(const std::string& dir);

  // download.cpp
  void HandleDownloadAcceptLocked(Clock::WallTime now, const FileMessage& m);
  void HandleDownloadAckLocked(Clock::WallTime now, const FileMessage& m);
  void SendDownloadWindowLocked();
  void FinishDownloadLocked(std::string_view reason);
  void CompleteDownloadLocked();
  void SendOfferLocked();
  void RewindDownloadLocked();
  void OnChunkRefused(const std::string& id, std::uint64_t epoch, std::int64_t start);
  void InstallDownloadLocked(Prepared p, const std::string& id, const std::string& request_id,
                             Clock::WallTime now);

  // browse.cpp
  void HandleFsMessageLocked(const FileMessage& m);
  void HandleFsCancelLocked(const std::string& request_id);
  void RunFsRoots(CancelFlag cancel, std::string request_id, std::uint64_t generation);
  void RunFsList(CancelFlag cancel, std::string request_id, std::uint64_t generation,
                 std::string path, std::int64_t offset, std::int64_t limit);
  void RunFsDownload(CancelFlag cancel, std::string request_id, std::uint64_t generation,
                     std::string path);
  // Sends `reply` (an "fs_result") unless the host closed or the generation
  // moved; true when it was queued.
  bool FinishFsLocked(const std::string& request_id, std::uint64_t generation, FileMessage reply);
  void Flush() { outbox_.Drain(); }

  const Config cfg_;
  Clock& clock_;
  std::string dir_;  // set once in New
  FileId dir_id_;    // set once in New
  std::atomic<bool> closed_flag_{false};
  Outbox outbox_;

  mutable std::mutex mu_;
  std::map<std::string, Terminal> terminals_;
  std::uint64_t generation_ = 1;
  std::shared_ptr<const webrtc::ChannelSender> sender_;
  std::string sender_id_;
  bool closed_ = false;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
  std::map<std::string, CancelFlag> fs_inflight_;
  std::string fs_preparing_;
  std::int64_t committed_ = 0;
  std::uint64_t download_epoch_ = 0;

  // The last folder listed, so that paging through a large folder reads it
  // once rather than once per page.
  struct Listing;
  std::mutex listing_mu_;
  std::shared_ptr<const Listing> listing_;

  // Browse work: listings on one executor, download preparation (and the
  // spool sweep) on another, so a large archive does not hold up listings.
  SerialExecutor list_exec_{"qv-files-list"};
  SerialExecutor prep_exec_{"qv-files-prep"};
};

}  // namespace qv::filetransfer
