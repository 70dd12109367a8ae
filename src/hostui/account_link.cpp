// Linking this computer to an account: the two start buttons, the run of the
// browser enrollment on a task of its own, the owner question, cancelling,
// and the sign-in link for the clipboard.
#include <unistd.h>

#include <climits>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "foundation/hostfacts/hostfacts.h"
#include "hostui/account.h"
#include "hostui/company_access.h"
#include "identity/enroll/api.h"
#include "identity/hostkey/origin.h"

namespace qv::hostui {
namespace {

// At most `max` bytes, cut at a character boundary.
std::string CutUTF8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool HasServerCode(const Error& err, std::string_view code) {
  const auto* refusal = As<enroll::ServerError>(err);
  return refusal != nullptr && refusal->code == code;
}

// The row's note for the way a linking ended.
std::string OutcomeKey(const Result<enroll::EnrollResult>& r, bool user_cancelled) {
  if (r) return "host.account.linked";
  const Error& e = r.error();
  const bool cancelled = Is(e, ContextCanceled());
  if (user_cancelled && cancelled) return "host.account.cancelled";
  if (Is(e, enroll::ErrCancelledInBrowser())) return "host.account.cancelled";
  if (Is(e, enroll::ErrNotAccepted())) return "host.account.declined";
  if (cancelled) return "host.account.duringSession";
  if (Is(e, enroll::ErrNoConfirmation())) return "host.account.timeout";
  if (Is(e, DeadlineExceeded())) return "host.account.timeout";
  if (HasServerCode(e, "enroll.sessionActive")) return "host.account.duringSession";
  if (HasServerCode(e, "enroll.recentSession")) return "host.account.recentSession";
  if (HasServerCode(e, "enroll.planLimit")) return "host.account.planLimit";
  if (HasServerCode(e, "enroll.clockSkew")) return "host.account.clockSkew";
  return "host.account.failed";
}

}  // namespace

enroll::BrowserOpener Account::OpenerLocked() const {
  if (open_browser_) return open_browser_;
  if (auto effects = host_.WindowEffects()) {
    return [effects](const std::string& url) { return effects->OpenURL(url); };
  }
  if (options_.open_browser) return options_.open_browser;
  return enroll::GioOpenBrowser();
}

Result<void> Account::StartPermanentLink(bool copy) {
  const Facts f = ReadFacts();
  bool running = false;
  {
    std::lock_guard lock(mu_);
    refusal_.reset();
    // The set-up switch is off here: only a linking already running goes on.
    running = WaitingForBrowserLocked() && f.client && !f.busy;
    if (!running) {
      RefuseLocked(f.client ? "host.access.perm.busy" : "host.access.perm.signInUnavailable");
    }
  }
  if (!running) {
    host_.Changed();
    return Fail(ErrPermanentSetupUnavailable());
  }
  return copy ? EnrollCopyLink() : EnrollOpenBrowser();
}

void Account::RefuseLocked(const std::string& key) { refusal_ = Refusal{"signin", key}; }

void Account::RefuseStep(const std::string& step, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    refusal_ = Refusal{step, key};
  }
  host_.Changed();
}

Result<void> Account::EnrollOpenBrowser() {
  const Facts f = ReadFacts();
  std::unique_lock lock(mu_);
  refusal_.reset();
  if (WaitingForBrowserLocked()) {
    if (link_.empty()) {
      start_quiet_ = false;  // the opener opens the browser when the link arrives
      return {};
    }
    const std::string link = link_;
    const std::uint64_t flow = flow_;
    auto opener = OpenerLocked();
    lock.unlock();
    if (auto opened = opener(link); !opened) {
      log::Print("[ENROLL] the browser did not open; the sign-in link can be copied");
      {
        std::lock_guard again(mu_);
        if (flow_ == flow) RefuseLocked("host.access.perm.browserFailed");
      }
      host_.Changed();
    }
    return {};
  }
  return StartOrRefuseLocked(lock, f, /*copy_link=*/false);
}

Result<void> Account::EnrollCopyLink() {
  const Facts f = ReadFacts();
  std::unique_lock lock(mu_);
  refusal_.reset();
  if (WaitingForBrowserLocked()) {
    if (!link_.empty()) {
      auto ready = link_ready_;
      lock.unlock();
      if (ready) ready();
    } else {
      copy_on_link_ = true;
    }
    return {};
  }
  return StartOrRefuseLocked(lock, f, /*copy_link=*/true);
}

// A new linking when the row offers one; otherwise the refusal the row
// explains. A linking for the copied link starts without opening a browser.
Result<void> Account::StartOrRefuseLocked(std::unique_lock<std::mutex>& lock, const Facts& f,
                                          bool copy_link) {
  const AccountView v = ViewLocked(f);
  if (v.action == "enroll" && v.action_enabled) {
    start_quiet_ = copy_link;
    copy_on_link_ = copy_link;
    return StartLocked(lock, f);
  }
  RefuseLocked(f.client && v.action == "enroll" ? "host.access.perm.busy"
                                                : "host.access.perm.signInUnavailable");
  lock.unlock();
  host_.Changed();
  log::Print("[ENROLL] refused locally: not offered or a session is on");
  return Fail(ErrAccountActionNotAvailable());
}

Result<void> Account::StartLocked(std::unique_lock<std::mutex>& lock, const Facts& f) {
  if (shut_down_ || !enroller_) {
    lock.unlock();
    return Fail(ErrAccountActionNotAvailable());
  }
  const void* client = f.client ? f.client->id : nullptr;
  auto enroller = enroller_;
  Context ctx = WithTimeout(Context::Background(), clock_, kLinkLimit);
  busy_ = true;
  cancel_ = ctx;
  note_.clear();
  note_owner_.clear();
  const std::uint64_t flow = ++flow_;
  link_.clear();
  link_copied_ = false;
  user_cancelled_ = false;
  lock.unlock();
  host_.Changed();

  std::string hostname = options_.hostname ? options_.hostname() : SystemHostname();
  std::string os = options_.os_product ? options_.os_product()
                                       : hostfacts::Collect("portable", clock_).os_product;
  if (os.empty()) os = "Linux";

  enroll::Options o;
  o.server_url = options_.server_url;
  o.enroller = std::move(enroller);
  o.hostname = CutUTF8(std::move(hostname), 255);
  o.os = CutUTF8(std::move(os), 50);
  o.open_browser = [this, flow](const std::string& link) -> Result<void> {
    OpenForFlow(flow, link);
    return {};
  };
  o.confirm_owner = [this](const Context& c, const enroll::Owner& owner) {
    return AskOwner(c, owner);
  };
  o.page = [this](enroll::PageResult r) { return EnrollPage(r); };
  o.wait = options_.browser_wait;
  o.log = [](std::string_view line) { log::Print(line); };
  o.client = options_.http;
  o.clock = &clock_;
  host_.Spawn([this, ctx, o = std::move(o), flow, client](std::stop_token) mutable {
    RunLinking(ctx, std::move(o), flow, client);
  });
  return {};
}

void Account::OpenForFlow(std::uint64_t flow, const std::string& link) {
  std::unique_lock lock(mu_);
  if (flow_ != flow || !busy_) {
    lock.unlock();
    log::Print("[ENROLL] sign-in request of an ended flow: no browser");
    return;
  }
  link_ = link;
  const bool quiet = std::exchange(start_quiet_, false);
  const bool copy = std::exchange(copy_on_link_, false);
  auto ready = link_ready_;
  auto opener = OpenerLocked();
  lock.unlock();
  host_.Changed();
  if (copy && ready) ready();
  if (quiet) {
    log::Print("[ENROLL] sign-in request created without opening a browser («Copy link»)");
    return;
  }
  if (auto opened = opener(link); !opened) {
    log::Print("[ENROLL] the browser did not open; the sign-in link can be copied");
    {
      std::lock_guard again(mu_);
      if (flow_ == flow) RefuseLocked("host.access.perm.browserFailed");
    }
    host_.Changed();
  }
}

void Account::RunLinking(Context ctx, enroll::Options options, std::uint64_t flow,
                         const void* client) {
  auto result = enroll::Run(ctx, std::move(options));
  bool user_cancelled = false;
  {
    std::lock_guard lock(mu_);
    user_cancelled = flow_ == flow && user_cancelled_;
  }
  const std::string key = OutcomeKey(result, user_cancelled);
  const bool already = !result && HasServerCode(result.error(), "enroll.alreadyEnrolled");
  if (!result) log::Printf("[ENROLL] not linked: %v", result.error());

  const auto current = host_.CurrentAccountClient();
  const bool same_client = current && current->id == client;
  std::function<void()> ended;
  bool copied = false;
  {
    std::lock_guard lock(mu_);
    if (already) same_key_refused_ = true;
    busy_ = false;
    cancel_.reset();
    const bool latest = flow_ == flow;
    if (latest) {
      refusal_.reset();
      copied = link_copied_;
      link_.clear();
      link_copied_ = false;
      user_cancelled_ = false;
      start_quiet_ = false;
      copy_on_link_ = false;
    }
    ended = link_ended_;
    if (same_client || (!result && latest)) {
      note_ = key;
      note_owner_ = result ? result->owner_label : std::string();
    }
    if (result) {
      // The personal account linked here; what the consent dialog trusts
      // when the service says the operator is this computer's owner.
      const std::string origin = Origin();
      std::optional<enroll::LinkedOwner> owner;
      if (!origin.empty() && !result->computer_id.empty() && !result->owner_id.empty() &&
          (result->owner_kind.empty() || result->owner_kind == "user")) {
        owner = enroll::LinkedOwner{
            .origin = origin, .computer_id = result->computer_id, .owner_id = result->owner_id};
      }
      linked_owner_ = owner;
      PersistLocked("[ENROLL] linked owner", [owner](enroll::LocalState& s) {
        s.linked_owner = owner;
        s.linked_owner_checked = true;
      });
    }
  }
  if (copied && ended) ended();
  host_.Changed();
  ctx.Cancel();
}

Result<bool> Account::AskOwner(const Context& ctx, const enroll::Owner& owner) {
  if (host_.SessionBusy()) return false;
  auto q = std::make_shared<Question>();
  q->owner = owner;
  // Both timers run before the question shows, so no answer can outrun
  // them: the window enables the yes button after the delay, and an
  // unanswered question counts as a no.
  auto enable = clock_.AfterFunc(kYesDelay, [this] { host_.Changed(); });
  auto expire = clock_.AfterFunc(kQuestionLimit, [q] {
    {
      std::lock_guard lock(q->mu);
      q->timed_out = true;
    }
    q->cv.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    if (confirm_) return false;
    q->shown_at = clock_.Now();
    confirm_ = q;
  }
  host_.Changed();
  bool answer = false;
  {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, ctx.StopToken(), [&] { return q->answer.has_value() || q->timed_out; });
    answer = q->answer.value_or(false);
  }
  enable->Stop();
  expire->Stop();
  {
    std::lock_guard lock(mu_);
    if (confirm_ == q) confirm_.reset();
  }
  const bool busy = host_.SessionBusy();
  host_.Changed();
  return answer && !busy;
}

Result<void> Account::AnswerOwnerConfirm(bool yes) {
  const bool busy = yes && host_.SessionBusy();
  std::shared_ptr<Question> q;
  {
    std::lock_guard lock(mu_);
    q = confirm_;
    if (!q) return Fail(ErrAccountActionNotAvailable());
    if (yes && (busy || clock_.Now() - q->shown_at < kYesDelay)) {
      return Fail(ErrAccountActionNotAvailable());
    }
  }
  {
    std::lock_guard lock(q->mu);
    if (!q->answer) q->answer = yes;
  }
  q->cv.notify_all();
  return {};
}

Result<void> Account::CancelEnroll() {
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    refusal_.reset();
    if (!WaitingForBrowserLocked()) return Fail(ErrAccountActionNotAvailable());
    user_cancelled_ = true;
    cancel = cancel_;
  }
  log::Print("[ENROLL] cancelled on this computer while waiting for the browser");
  cancel->Cancel();
  return {};
}

void Account::AbortEnrollIfBusy() {
  if (!host_.SessionBusy()) return;
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (!cancel || cancel->IsDone()) return;
  log::Print("[ENROLL] cancelled: a connection request or session started");
  cancel->Cancel();
}

std::optional<std::string> Account::EnrollLink() {
  const Facts f = ReadFacts();
  std::lock_guard lock(mu_);
  if (ViewLocked(f).copy_link.empty()) return std::nullopt;
  return link_;
}

bool Account::MarkEnrollLinkCopied(const std::string& link) {
  bool ok = false;
  {
    std::lock_guard lock(mu_);
    ok = busy_ && !link.empty() && link == link_;
    if (ok) link_copied_ = true;
  }
  host_.Changed();
  return ok;
}

void Account::SetEnrollLinkReadyHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  link_ready_ = std::move(hook);
}

void Account::SetEnrollLinkEndHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  link_ended_ = std::move(hook);
}

void Account::SetEnrollBrowserOpener(enroll::BrowserOpener opener) {
  std::lock_guard lock(mu_);
  open_browser_ = std::move(opener);
}

}  // namespace qv::hostui
