#include "hostui/session_actions.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "services/filetransfer/confined.h"
#include "services/filetransfer/host.h"
#include "signaling/client.h"

namespace qv::hostui {

namespace {

constexpr std::string_view kReceivedFolder = "Zelmiranth";

bool HasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const Error& ErrNoConnection() {
  static const Error err = Error::New("no connection");
  return err;
}

const Error& ErrPreApprovalNotInBuild() {
  static const Error err = Error::New("preapproval is not part of this build");
  return err;
}

const Error& ErrFolderOutsideDownloads() {
  static const Error err = Error::New("hostui: folder outside the received files");
  return err;
}

Result<std::string> ReceivedFilesFolder(const std::string& root, const std::string& destination) {
  namespace fs = std::filesystem;
  const fs::path base = (fs::path(root) / kReceivedFolder).lexically_normal();
  if (!base.is_absolute() || HasDotDot(root) || HasDotDot(destination)) {
    return Fail(ErrFolderOutsideDownloads());
  }
  fs::path folder;
  if (destination.empty()) {
    folder = base;
  } else if (destination.front() == '/') {
    folder = fs::path(destination).lexically_normal().parent_path();
  } else {
    folder = (fs::path(root) / destination).lexically_normal();
  }
  // Beneath the base, compared by whole components.
  const fs::path rel = folder.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return Fail(ErrFolderOutsideDownloads());
  std::string inner = rel.generic_string();
  if (inner == ".") return base.string();
  if (!inner.empty() && inner.back() == '/') inner.pop_back();
  // A folder that exists is reached beneath the base without following a
  // symbolic link; a missing one is made by the window inside the base.
  auto dir = filetransfer::DirHandle::Open(base.string());
  if (!dir) {
    if (filetransfer::ErrnoOf(dir.error()) == ENOENT) return folder.string();
    return Fail(ErrFolderOutsideDownloads());
  }
  auto sub = dir->OpenDir(inner);
  if (!sub && filetransfer::ErrnoOf(sub.error()) != ENOENT) {
    return Fail(ErrFolderOutsideDownloads());
  }
  return folder.string();
}

std::string FileOfferFailureReason(const Error& err) {
  if (Is(err, ErrNoConnection())) return "no_connection";
  if (Is(err, signaling::ErrFileOfferChanged())) return "session_changed";
  if (Is(err, signaling::ErrFileOfferNotApproved()) || Is(err, filetransfer::ErrOfferNotApproved()))
    return "not_approved";
  if (Is(err, filetransfer::ErrOfferNotRegularFile())) return "not_a_file";
  if (Is(err, filetransfer::ErrOfferTooLarge())) return "too_large";
  if (Is(err, filetransfer::ErrOfferBusy())) return "busy";
  return "unreadable";
}

SessionActions::SessionActions(ActionsHost& host, Clock& clock, Options options)
    : host_(host), clock_(clock), options_(std::move(options)) {
  if (!options_.download_root) options_.download_root = filetransfer::DefaultRoot;
}

SessionActions::~SessionActions() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(timer_mu_);
    timer = std::move(copied_timer_);
  }
  timer.reset();
}

void SessionActions::CopyCode() {
  const std::string code = host_.SessionCode();
  const auto effects = host_.WindowEffects();
  if (code.empty() || !effects) return;
  if (auto ok = effects->CopyText(code); !ok) {
    log::Printf("[UI] copy code: %v", ok.error());
    return;
  }
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    // A mark already showing keeps the first copy's timer: the first timer
    // to fire clears it.
    arm = !copied_;
    copied_ = true;
  }
  host_.Changed();
  if (!arm) return;
  std::lock_guard lock(timer_mu_);
  if (copied_timer_) {
    copied_timer_->Reset(kCopiedMark);
  } else {
    copied_timer_ = clock_.AfterFunc(kCopiedMark, [this] { ClearCopied(); });
  }
}

void SessionActions::ClearCopied() {
  {
    std::lock_guard lock(mu_);
    copied_ = false;
  }
  host_.Changed();
}

void SessionActions::End() {
  const auto client = host_.ClearSessionForEnd();
  SetPreApprovalKeepAwake(false);
  host_.Changed();
  if (client) (void)client->RevokeAndClose(kRevokeLimit);
}

void SessionActions::TurnOffAudio() {
  if (auto client = host_.CurrentClient()) (void)client->TurnOffAudio();
}

void SessionActions::HandleAudioStatus(const std::shared_ptr<SessionClient>& client, bool granted,
                                       bool capturing, bool paused, bool off) {
  if (!client || host_.Quitting() || client != host_.CurrentClient()) return;
  host_.AudioStatus(granted, capturing, paused, off);
}

bool SessionActions::ClearReattach() {
  auto client = host_.CurrentClient();
  if (!client) return false;
  const bool acted = client->ClearReattachApprovals();
  host_.Changed();
  return acted;
}

bool SessionActions::CancelRestart() {
  auto client = host_.CurrentClient();
  if (!client) return false;
  const bool acted = client->CancelPendingRestart();
  host_.RestartCancelled();
  return acted;
}

Result<void> SessionActions::ArmPreApproval(std::chrono::nanoseconds) {
  return Fail(ErrPreApprovalNotInBuild());
}

Result<void> SessionActions::OfferPreApprovalArming(
    const std::function<std::pair<std::chrono::nanoseconds, bool>()>& ask) {
  if (!ask) return {};
  const auto [duration, yes] = ask();
  if (!yes || duration <= std::chrono::nanoseconds::zero() || host_.Quitting()) return {};
  return ArmPreApproval(duration);
}

void SessionActions::CancelPreApproval() {
  auto client = host_.CurrentClient();
  host_.PreApprovalCleared();
  if (client) (void)client->DisarmPreApproval("user");
  SetPreApprovalKeepAwake(false);
  host_.Changed();
}

void SessionActions::DismissPreApprovalReceipt() {
  if (auto client = host_.CurrentClient()) (void)client->DismissPreApprovalReceipt();
  host_.Changed();
}

void SessionActions::SetPreApprovalKeepAwake(bool on) {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    if (on) {
      // The one call made under the lock: a second "on" must not take a
      // second hold.
      if (!keep_awake_release_ && options_.keep_awake_acquire) {
        keep_awake_release_ = options_.keep_awake_acquire();
      }
      return;
    }
    release = std::exchange(keep_awake_release_, nullptr);
  }
  if (release) release();
}

void SessionActions::Reconnect() {
  if (auto old = host_.DropClient()) old->Close();
  SetPreApprovalKeepAwake(false);
  host_.ReconnectStatus();
  host_.StartConnect();
}

Result<FileOffer> SessionActions::BeginFileOffer() {
  auto client = host_.CurrentClient();
  if (!client) return Fail(ErrNoConnection());
  auto ticket = client->BeginFileOffer();
  if (!ticket) return Fail(ticket.error());
  return FileOffer{std::move(client), std::move(*ticket)};
}

void SessionActions::SendFileFor(const FileOffer& offer, const std::string& path) {
  std::optional<Error> failed;
  if (!offer.client) {
    log::Print("[FILE] offer: no connection");
    failed = ErrNoConnection();
  } else if (auto ok = offer.client->OfferFileFor(offer.ticket, path); !ok) {
    log::Printf("[FILE] offer: %v", ok.error());
    failed = ok.error();
  }
  if (failed) host_.FileOfferFailed(FileOfferFailureReason(*failed));
}

void SessionActions::SendFile(const std::string& path) {
  auto offer = BeginFileOffer();
  if (!offer) {
    log::Printf("[FILE] begin offer: %v", offer.error());
    return;
  }
  SendFileFor(*offer, path);
}

void SessionActions::OpenFolder() {
  const std::string destination = host_.FileDestination();
  const auto effects = host_.WindowEffects();
  if (!effects) return;
  auto root = options_.download_root();
  if (!root) {
    log::Printf("[FILE] open folder: %v", root.error());
    return;
  }
  auto folder = ReceivedFilesFolder(*root, destination);
  if (!folder) {
    log::Printf("[FILE] open folder: %v", folder.error());
    return;
  }
  if (auto ok = effects->OpenFolder(*folder); !ok) {
    log::Printf("[FILE] open folder: %v", ok.error());
  }
}

void SessionActions::ToggleDetails() {
  {
    std::lock_guard lock(mu_);
    details_expanded_ = !details_expanded_;
  }
  host_.Changed();
}

void SessionActions::SetDetailsExpanded(bool expanded) {
  {
    std::lock_guard lock(mu_);
    details_expanded_ = expanded;
  }
  host_.Changed();
}

bool SessionActions::DetailsExpanded() const {
  std::lock_guard lock(mu_);
  return details_expanded_;
}

bool SessionActions::Copied() const {
  std::lock_guard lock(mu_);
  return copied_;
}

}  // namespace qv::hostui
