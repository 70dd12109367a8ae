// The host controller's actions behind the window's buttons during and
// around a session: copying the code, ending, audio off, reattach and
// restart, the pre-approval actions, reconnecting, offering a file to the
// operator, opening the folder of received files and the details toggle.
//
// Owned by the controller. Thread-safe; the window's task calls the actions,
// the clock's timer thread clears the copied mark, a client's task reports
// the audio status. Nothing here calls its host, a client or the window with
// its own lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "hostui/effects.h"
#include "hostui/session_client.h"

namespace qv::hostui {

// "no connection": an action that needs the current client found none.
const Error& ErrNoConnection();
// "preapproval is not part of this build".
const Error& ErrPreApprovalNotInBuild();
// "hostui: folder outside the received files": the folder a file event
// named does not lie beneath the received-files folder.
const Error& ErrFolderOutsideDownloads();

// The folder of received files that OpenFolder opens for `destination`
// (empty: the default folder; absolute: the folder holding that file;
// otherwise a folder named relative to `root`, the user's Downloads folder).
// Only folders beneath `root`/Zelmiranth pass: ".." anywhere, and any other
// place, are refused, and so is a symbolic link on the way to an existing
// folder.
Result<std::string> ReceivedFilesFolder(const std::string& root, const std::string& destination);

// The reason word a failed file offer shows: "no_connection",
// "session_changed", "not_approved", "not_a_file", "too_large", "busy", or
// "unreadable" for a file that could not be opened or read.
std::string FileOfferFailureReason(const Error& err);

// What the actions need of their controller.
class ActionsHost {
 public:
  virtual ~ActionsHost() = default;
  virtual std::shared_ptr<SessionClient> CurrentClient() = 0;
  virtual bool Quitting() = 0;
  // The window's effects; none without a window.
  virtual std::shared_ptr<Effects> WindowEffects() = 0;
  // The session code as received, and where the last received file went.
  virtual std::string SessionCode() = 0;
  virtual std::string FileDestination() = 0;
  // Under the controller's lock: clears the session (the pending consent,
  // the session's status fields) and notes that the reportable session
  // ended; answers the current client, which stays current.
  virtual std::shared_ptr<SessionClient> ClearSessionForEnd() = 0;
  // Under the controller's lock: lets the current client go (a connect
  // attempt under way is superseded); answers it.
  virtual std::shared_ptr<SessionClient> DropClient() = 0;
  // After DropClient and the old client's close: retires the broker target
  // and applies the reconnect's status update; then StartConnect starts a
  // connect attempt on a task of its own.
  virtual void ReconnectStatus() = 0;
  virtual void StartConnect() = 0;
  // Status updates (each notifies).
  virtual void RestartCancelled() = 0;
  virtual void PreApprovalCleared() = 0;
  virtual void AudioStatus(bool granted, bool capturing, bool paused, bool off) = 0;
  // The file row in its error state with `reason`.
  virtual void FileOfferFailed(const std::string& reason) = 0;
  // Notifies the change listeners.
  virtual void Changed() = 0;
};

// The controller's handle on a file offer across the file chooser.
struct FileOffer {
  std::shared_ptr<SessionClient> client;
  signaling::FileOfferTicket ticket;
};

class SessionActions {
 public:
  static constexpr std::chrono::seconds kCopiedMark{2};
  static constexpr std::chrono::seconds kRevokeLimit{2};

  struct Options {
    // Takes the keep-awake hold; answers its release. Empty: nothing held.
    std::function<std::function<void()>()> keep_awake_acquire;
    // The user's Downloads folder. Empty: filetransfer::DefaultRoot.
    std::function<Result<std::string>()> download_root;
  };

  // `host` and `clock` must outlive the actions.
  SessionActions(ActionsHost& host, Clock& clock, Options options);
  ~SessionActions();
  SessionActions(const SessionActions&) = delete;
  SessionActions& operator=(const SessionActions&) = delete;

  void CopyCode();
  // Blocks while the client writes its revoke (at most about 2 s) and closes.
  void End();
  void TurnOffAudio();
  // The audio status handler of `client`: applied only while it is current.
  void HandleAudioStatus(const std::shared_ptr<SessionClient>& client, bool granted, bool capturing,
                         bool paused, bool off);
  // Each tells whether there was anything to clear or cancel.
  bool ClearReattach();
  bool CancelRestart();

  Result<void> ArmPreApproval(std::chrono::nanoseconds duration);
  Result<void> OfferPreApprovalArming(
      const std::function<std::pair<std::chrono::nanoseconds, bool>()>& ask);
  void CancelPreApproval();
  void DismissPreApprovalReceipt();
  void SetPreApprovalKeepAwake(bool on);

  void Reconnect();

  Result<FileOffer> BeginFileOffer();
  void SendFileFor(const FileOffer& offer, const std::string& path);
  void SendFile(const std::string& path);
  void OpenFolder();

  void ToggleDetails();
  void SetDetailsExpanded(bool expanded);
  bool DetailsExpanded() const;
  // The code was just copied.
  bool Copied() const;

 private:
  void ClearCopied();

  ActionsHost& host_;
  Clock& clock_;
  Options options_;

  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  bool copied_ = false;  // a copied-mark timer is pending while set
  bool details_expanded_ = false;
  std::function<void()> keep_awake_release_;
  // ---- end of mu_ ----

  // Armed by the copy that set the mark; destroyed first, without mu_ held
  // (destroying waits for a running callback, which takes mu_).
  std::mutex timer_mu_;
  std::unique_ptr<Timer> copied_timer_;  // guarded by timer_mu_
};

}  // namespace qv::hostui
