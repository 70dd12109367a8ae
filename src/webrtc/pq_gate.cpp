#include "webrtc/pq_gate.h"

#include <algorithm>

#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "core/serial_executor.h"
#include "identity/pqsession/errors.h"

namespace qv::webrtc {

bool IsSealedLabel(std::string_view label) {
  return std::find(kSealedLabels.begin(), kSealedLabels.end(), label) != kSealedLabels.end();
}

const Error& ErrPQNotEstablished() {
  static const Error err = Error::New("webrtc: post-quantum layer not established");
  return err;
}

const Error& ErrRecordTooLargeForPeer() {
  static const Error err = Error::New("webrtc: sealed record exceeds the remote max-message-size");
  return err;
}

std::shared_ptr<PQGate> PQGate::Make(Clock& clock, PQGateOptions opts) {
  return std::shared_ptr<PQGate>(new PQGate(clock, std::move(opts)));
}

PQGate::PQGate(Clock& clock, PQGateOptions opts) : clock_(clock), opts_(std::move(opts)) {
  if (!opts_.post) executor_ = std::make_unique<SerialExecutor>("qv-pqgate");
}

PQGate::~PQGate() {
  // Timers hold weak references; stopping them here keeps a late callback
  // from finding a half-destroyed gate.
  std::vector<std::unique_ptr<Timer>> timers;
  {
    std::lock_guard lock(mu_);
    timers = TakeTimersLocked();
  }
  for (auto& t : timers) t->Stop();
  if (executor_) executor_->Close();
}

PQState PQGate::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::unique_ptr<Timer>> PQGate::TakeTimersLocked() {
  std::vector<std::unique_ptr<Timer>> out;
  out.swap(timers_);
  return out;
}

void PQGate::AddTimerLocked(std::chrono::nanoseconds d, std::function<void()> fn) {
  timers_.push_back(clock_.AfterFunc(d, std::move(fn)));
}

void PQGate::Route(std::shared_ptr<DataChannel> ch, AcceptFn accept) {
  const std::string label = ch->Label();
  std::weak_ptr<PQGate> weak = weak_from_this();
  enum class Action { kClose, kPQ, kHandOver, kHold, kRefuse, kFailSecondPQ, kFailDuplicate };
  Action action;
  std::shared_ptr<SealedChannel> sealed;
  std::shared_ptr<pqsession::Session> session;
  {
    std::lock_guard lock(mu_);
    if (state_ == PQState::kFailed) {
      action = Action::kClose;
    } else {
      if (!started_) {
        started_ = true;
        AddTimerLocked(kGateOverallTimeout, [weak] {
          if (auto g = weak.lock()) g->TimeoutCheck();
        });
      }
      if (label == "pq") {
        if (pq_dc_ || state_ != PQState::kWaitInit) {
          action = Action::kFailSecondPQ;
        } else {
          pq_dc_ = ch;
          action = Action::kPQ;
        }
      } else if (IsSealedLabel(label)) {
        if (labels_.contains(label)) {
          action = Action::kFailDuplicate;
        } else {
          labels_.insert(label);
          sealed = std::make_shared<SealedChannel>(shared_from_this(), ch, label);
          sealed_.push_back(sealed);
          // Installed under mu_ so that no message slips past the buffer.
          std::weak_ptr<SealedChannel> ws = sealed;
          ch->OnMessage([ws](bool text, std::string_view bytes) {
            if (auto s = ws.lock()) s->OnRaw(text, bytes);
          });
          if (state_ == PQState::kEstablished) {
            session = session_;
            action = Action::kHandOver;
          } else {
            pending_.push_back({sealed, accept});
            action = Action::kHold;
          }
        }
      } else {
        action = Action::kRefuse;
      }
    }
  }
  switch (action) {
    case Action::kClose:
      (void)ch->Close();
      return;
    case Action::kFailSecondPQ:
      (void)ch->Close();
      FailGate("pq_malformed", "second pq channel");
      return;
    case Action::kFailDuplicate:
      (void)ch->Close();
      FailGate("pq_malformed", "second channel " + label);
      return;
    case Action::kRefuse:
      log::Printf("[PQ] refused data channel label=%q", label);
      (void)ch->Close();
      return;
    case Action::kPQ:
      ch->OnOpen([weak] {
        if (auto g = weak.lock()) g->Arm(PQState::kWaitInit);
      });
      ch->OnMessage([weak](bool text, std::string_view bytes) {
        if (auto g = weak.lock()) g->OnPQMessage(text, bytes);
      });
      return;
    case Action::kHandOver:
      if (auto ok = sealed->Bind(*session); !ok) {
        FailGate("pq_malformed", "bind: " + ok.error().Text());
        return;
      }
      accept(sealed);
      return;
    case Action::kHold:
      return;
  }
}

void PQGate::Arm(PQState want) {
  std::weak_ptr<PQGate> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (state_ == PQState::kFailed || closed_) return;
  AddTimerLocked(kGateStepTimeout, [weak, want] {
    auto g = weak.lock();
    if (!g) return;
    bool holds;
    {
      std::lock_guard inner(g->mu_);
      holds = g->state_ == want;
    }
    if (holds) g->TimeoutCheck();
  });
}

void PQGate::TimeoutCheck() {
  {
    std::lock_guard lock(mu_);
    if (state_ == PQState::kEstablished || closed_) return;
  }
  FailGate("pq_timeout", "timeout");
}

void PQGate::OnPQMessage(bool text, std::string_view bytes) {
  if (!text || bytes.size() > kPQMessageMax) {
    FailGate("pq_malformed", "pq message not text or too large");
    return;
  }
  auto self = shared_from_this();
  auto task = [self, msg = std::string(bytes)] { self->Handle(msg); };
  if (opts_.post) {
    opts_.post(std::move(task));
  } else {
    executor_->Post(std::move(task));
  }
}

void PQGate::Handle(const std::string& msg) {
  PQState state;
  std::shared_ptr<DataChannel> pq;
  {
    std::lock_guard lock(mu_);
    state = state_;
    pq = pq_dc_;
  }
  if (state == PQState::kFailed) return;
  const std::string type = pqsession::MessageType(msg);
  if (type == "pq_error") {
    FailGate("", "browser pq_error " + pqsession::ParseError(msg));
    return;
  }
  if (type == "pq_init" && state == PQState::kWaitInit) {
    HandleInit(msg, pq);
    return;
  }
  if (type == "pq_fin" && state == PQState::kWaitFin) {
    std::shared_ptr<pqsession::Responder> resp;
    {
      std::lock_guard lock(mu_);
      resp = resp_;
    }
    if (resp == nullptr) return;  // failed meanwhile; the failure path ran
    auto session = resp->Fin(msg);
    if (!session) {
      FailSend(pqsession::ErrorCode(session.error()), session.error().Text());
      return;
    }
    Establish(std::move(*session));
    return;
  }
  FailSend("pq_malformed", "unexpected " + type);
}

void PQGate::HandleInit(const std::string& msg, const std::shared_ptr<DataChannel>& pq) {
  auto fps =
      opts_.fingerprints
          ? opts_.fingerprints()
          : Result<std::pair<std::string, std::string>>(Fail(Error::New("descriptions not set")));
  if (!fps) {
    FailSend("pq_malformed", "fingerprints: " + fps.error().Text());
    return;
  }
  Context ctx = WithTimeout(Context::Background(), clock_, kResponderDeadline);
  pqsession::ResponderConfig rc;
  rc.mode = "webrtc";
  rc.session_id = opts_.cfg.session_id;
  rc.generation = opts_.cfg.generation;
  rc.operator_key = opts_.cfg.operator_key;
  rc.fp_browser = fps->first;
  rc.fp_host = fps->second;
  rc.channels.assign(kSealedLabels.begin(), kSealedLabels.end());
  if (opts_.tune_responder) opts_.tune_responder(rc);
  auto resp = pqsession::NewHostResponder(ctx, opts_.cfg.signer, std::move(rc));
  if (!resp) {
    ctx.Cancel();
    FailSend(pqsession::ErrorCode(resp.error()), "responder: " + resp.error().Text());
    return;
  }
  auto answer = (*resp)->Init(msg);
  ctx.Cancel();
  if (!answer) {
    FailSend(pqsession::ErrorCode(answer.error()), answer.error().Text());
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (state_ != PQState::kWaitInit) {
      lock.unlock();
      (*resp)->Fail();
      return;
    }
    state_ = PQState::kWaitFin;
    resp_ = std::move(*resp);
  }
  if (auto sent = pq->SendText(*answer); !sent) {
    FailGate("pq_malformed", "send pq_resp: " + sent.error().Text());
    return;
  }
  Arm(PQState::kWaitFin);
}

void PQGate::Establish(std::shared_ptr<pqsession::Session> session) {
  std::vector<Pending> pending;
  std::vector<std::unique_ptr<Timer>> timers;
  std::shared_ptr<DataChannel> pq;
  {
    std::unique_lock lock(mu_);
    if (state_ != PQState::kWaitFin) {
      lock.unlock();
      session->Destroy();
      return;
    }
    state_ = PQState::kEstablished;
    session_ = session;
    pending.swap(pending_);
    timers = TakeTimersLocked();
    pq = pq_dc_;
  }
  for (auto& t : timers) t->Stop();
  log::Printf("[PQ] session layer established mode=webrtc generation=%d", opts_.cfg.generation);
  if (pq) (void)pq->Close();
  for (auto& p : pending) {
    if (auto ok = p.ch->Bind(*session); !ok) {
      FailGate("pq_malformed", "bind: " + ok.error().Text());
      return;
    }
    p.accept(p.ch);
  }
}

void PQGate::FailSend(std::string_view code, std::string reason) {
  std::shared_ptr<DataChannel> pq;
  {
    std::lock_guard lock(mu_);
    pq = pq_dc_;
  }
  if (pq && !code.empty() && pq->ReadyState() == ReadyState::kOpen) {
    (void)pq->SendText(pqsession::ErrorMessage(code));
  }
  FailGate(code, std::move(reason));
}

void PQGate::FailGate(std::string_view code, std::string reason) {
  if (fail_once_.exchange(true)) return;
  failed_.store(true);
  std::vector<std::unique_ptr<Timer>> timers;
  std::shared_ptr<pqsession::Responder> resp;
  std::shared_ptr<pqsession::Session> session;
  std::vector<Pending> pending;
  {
    std::lock_guard lock(mu_);
    state_ = PQState::kFailed;
    timers = TakeTimersLocked();
    resp = std::move(resp_);
    session = std::move(session_);
    pending.swap(pending_);
  }
  // A timer callback may be the caller: Stop then returns without waiting.
  for (auto& t : timers) t->Stop();
  if (resp) resp->Fail();
  if (session) session->Destroy();
  for (auto& p : pending) (void)p.ch->raw_->Close();
  log::Printf(
      "[PQ] session layer failed mode=webrtc generation=%d code=%s reason=%s: closing the "
      "connection",
      opts_.cfg.generation, code, reason);
  if (opts_.teardown) opts_.teardown();
}

void PQGate::Close() {
  failed_.store(true);
  std::vector<std::unique_ptr<Timer>> timers;
  std::shared_ptr<pqsession::Responder> resp;
  std::shared_ptr<pqsession::Session> session;
  std::vector<Pending> pending;
  std::vector<std::shared_ptr<SealedChannel>> sealed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sealed.swap(sealed_);
    timers = TakeTimersLocked();
    resp = std::move(resp_);
    session = std::move(session_);
    // The held channels reference the gate; the connection closes them.
    pending.swap(pending_);
  }
  for (auto& t : timers) t->Stop();
  if (resp) resp->Fail();
  if (session) session->Destroy();
}

bool PQGate::Reserve(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (buffered_ + n > kGateBufferBytes) return false;
  buffered_ += n;
  return true;
}

void PQGate::Release(std::int64_t n) {
  std::lock_guard lock(mu_);
  buffered_ -= n;
}

}  // namespace qv::webrtc
