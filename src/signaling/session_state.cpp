// Session states for the window, and the controller's and the peer's narrow
// doors to the service hosts of the approved session.
#include <algorithm>
#include <thread>
#include <utility>

#include "core/log.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

bool HoldsRight(const std::vector<std::string>& list, std::string_view right) {
  return std::find(list.begin(), list.end(), right) != list.end();
}

std::vector<std::string> ViewAndControl(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) {
    if (r == "view" || r == "control") out.push_back(r);
  }
  return out;
}

}  // namespace

const Error& ErrFileOfferNotApproved() {
  static const Error err = Error::New("file transfer is not approved for this session");
  return err;
}

const Error& ErrFileOfferChanged() {
  static const Error err = Error::New("the approved session changed while choosing a file");
  return err;
}

// ---- Publication ----------------------------------------------------------------

void Client::EmitState(std::string session_id, std::string state, std::string reason,
                       std::optional<WallTime> expires_at, std::string code) {
  SessionState s;
  s.session_id = std::move(session_id);
  s.state = std::move(state);
  s.reason = std::move(reason);
  s.code = std::move(code);
  s.expires_at = expires_at;
  PublishState(std::move(s));
}

void Client::PublishState(SessionState s) {
  {
    std::lock_guard lock(mu_);
    QueueStateLocked(std::move(s));
  }
  DeliverStates();
}

void Client::QueueStateLocked(SessionState s) {
  // The numbering and the queue share mu_, so the queue is in publication
  // order whichever task published.
  s.seq = ++state_seq_;
  seams_.CompleteStateLocked(s);
  state_queue_.push_back(std::move(s));
}

void Client::DeliverStates() {
  // One publisher at a time hands the queue over; the others leave their
  // states to it. A handler that publishes again only queues, so it cannot
  // overtake the state it is handling.
  std::unique_lock lock(mu_);
  if (state_delivering_) return;
  state_delivering_ = true;
  state_deliverer_ = std::this_thread::get_id();
  while (!state_queue_.empty()) {
    SessionState s = std::move(state_queue_.front());
    state_queue_.pop_front();
    auto handler = state_handler_;
    lock.unlock();
    if (handler) handler(s);
    lock.lock();
  }
  state_delivering_ = false;
  state_deliverer_ = {};
  states_idle_.notify_all();
}

void Client::AwaitStatesDelivered(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  if (state_deliverer_ == std::this_thread::get_id()) return;
  // Real time: the states are handed over by another thread's handler,
  // whatever clock this client was given.
  if (!states_idle_.wait_for(lock, limit,
                             [&] { return !state_delivering_ && state_queue_.empty(); })) {
    log::Print("[SIGNALING] closing before every session state was handed over");
  }
}

SessionState Client::CurrentStateLocked(const std::string& reason) {
  SessionState s;
  s.reason = reason;
  if (!approved_session_id_.empty()) {
    s.session_id = approved_session_id_;
    if (suspended_) {
      s.state = "recovering";
      s.expires_at = resume_expiry_;
      return s;
    }
    s.state = approved_permissions_ ? "active" : "approving";
    s.admin_id = approved_admin_id_;
    s.admin_email = approved_admin_email_;
    return s;
  }
  if (auto pending = PendingConsentStateLocked()) {
    pending->state = "requesting";
    pending->reason = reason;
    return *pending;
  }
  s.state = "waiting";
  s.session_id = session_id_;
  s.code = session_code_value_;
  return s;
}

void Client::EmitCurrentState(const std::string& reason) {
  SessionState s;
  {
    std::lock_guard lock(mu_);
    s = CurrentStateLocked(reason);
  }
  PublishState(std::move(s));
}

// ---- Confirmed rights -------------------------------------------------------------

std::optional<std::vector<std::string>> Client::ServerPermissionsLocked(
    const std::optional<std::vector<std::string>>& sent) const {
  if (sent) {
    if (local_approval_set_) {
      for (const auto& r : *sent) {
        if (!HoldsRight(local_permissions_, r)) return std::nullopt;
      }
      // An empty list is a confirmation of no rights, not a missing one.
      return *sent;
    }
    return ViewAndControl(*sent);
  }
  if (local_approval_set_) return ViewAndControl(local_permissions_);
  return std::vector<std::string>{"view", "control"};
}

bool Client::HasApprovedPermissionLocked(std::string_view right) const {
  return approved_permissions_ && HoldsRight(*approved_permissions_, right);
}

// ---- File offers and status -------------------------------------------------------

bool Client::FileOfferCurrentLocked(const FileOfferTicket& t) const {
  return !closed_ && !suspended_ && t.host_ != nullptr && t.host_ == file_host_ &&
         t.generation_ == resume_generation_ && HasApprovedPermissionLocked("file_transfer") &&
         !t.session_id_.empty() && t.session_id_ == session_id_ &&
         t.session_id_ == approved_session_id_ && !t.request_id_.empty() &&
         t.request_id_ == approved_request_id_ && !t.admin_id_.empty() &&
         t.admin_id_ == approved_admin_id_;
}

Result<FileOfferTicket> Client::BeginFileOffer() {
  std::lock_guard lock(mu_);
  FileOfferTicket t;
  t.session_id_ = approved_session_id_;
  t.request_id_ = approved_request_id_;
  t.admin_id_ = approved_admin_id_;
  t.generation_ = resume_generation_;
  t.host_ = file_host_;
  if (!FileOfferCurrentLocked(t)) return Fail(ErrFileOfferNotApproved());
  return t;
}

Result<std::string> Client::OfferFileFor(const FileOfferTicket& ticket, const std::string& path) {
  std::shared_ptr<filetransfer::Host> host;
  bool current;
  {
    std::lock_guard lock(mu_);
    current = FileOfferCurrentLocked(ticket);
    host = file_host_;
  }
  if (!current || !host) return Fail(ErrFileOfferChanged());
  return host->OfferFile(path);
}

std::pair<filetransfer::Status, bool> Client::FileStatus() {
  std::shared_ptr<filetransfer::Host> host;
  {
    std::lock_guard lock(mu_);
    if (HasApprovedPermissionLocked("file_transfer") && !closed_ && !suspended_) host = file_host_;
  }
  if (!host) return {filetransfer::Status{}, false};
  return {host->GetStatus(), true};
}

std::pair<commandexec::Status, bool> Client::CommandStatus() {
  std::shared_ptr<commandexec::Host> host;
  {
    std::lock_guard lock(mu_);
    if (HasApprovedPermissionLocked("run_commands") && !closed_ && !suspended_) {
      host = command_host_;
    }
  }
  if (!host) return {commandexec::Status{}, false};
  return {host->GetStatus(), true};
}

// ---- File events ------------------------------------------------------------------

void Client::SetFileEventHandler(std::function<void(const filetransfer::Event&)> handler) {
  file_events_->Set(std::move(handler));
}

void Client::EmitFileEvent(const filetransfer::Event& e) { file_events_->OnFileEvent(e); }

void Client::FileEventHub::Set(std::function<void(const filetransfer::Event&)> handler) {
  auto next = handler ? std::make_shared<const std::function<void(const filetransfer::Event&)>>(
                            std::move(handler))
                      : nullptr;
  std::lock_guard lock(mu_);
  handler_ = std::move(next);
}

void Client::FileEventHub::OnFileEvent(const filetransfer::Event& e) {
  std::shared_ptr<const std::function<void(const filetransfer::Event&)>> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (handler) (*handler)(e);
}

// ---- Clipboard ------------------------------------------------------------------------

std::string Client::ClipboardAttachRefusalLocked(const std::string& session_id,
                                                 const std::string& request_id) const {
  if (clipboard_host_) return "already_attached";
  if (closed_) return "closed";
  if (suspended_) return "suspended";
  if (session_id != approved_session_id_) return "session_changed";
  if (request_id != approved_request_id_) return "request_changed";
  if (!HasApprovedPermissionLocked("control")) return "control_not_approved";
  return "";
}

std::shared_ptr<clipboard::Watcher> Client::ClipboardAttemptWatcher(const PeerAttempt& a) {
  std::lock_guard lock(mu_);
  if (closed_ || suspended_ || !clipboard_host_) return nullptr;
  if (a.attempt == 0 || a.attempt != active_offer_attempt_) return nullptr;
  if (a.grant_generation != grant_generation_ || a.media_generation != resume_generation_) {
    return nullptr;
  }
  if (a.session_id != approved_session_id_ || a.request_id != approved_request_id_ ||
      a.admin_id != approved_admin_id_) {
    return nullptr;
  }
  if (!HasApprovedPermissionLocked("control")) return nullptr;
  return clipboard_host_;
}

void Client::PauseClipboardWatcher(const std::shared_ptr<clipboard::Watcher>& w) {
  if (w) w->SetDesktopAllowed(false);
}

}  // namespace qv::signaling
