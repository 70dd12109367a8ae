#include "video/gpupipe/host.h"

#include <string>
#include <utility>

#include "core/format.h"
#include "core/log.h"

namespace qv::gpupipe {
namespace {

// The longest error-output line relayed, without its line feed.
constexpr std::size_t kMaxStderrLine = 4096;
// How long a failed write waits for the Error the child may have sent.
constexpr std::chrono::milliseconds kReportedErrorWait{200};

}  // namespace

HostOptions WithDefaults(HostOptions opts) {
  if (opts.args.empty()) opts.args.emplace_back(kChildArg);
  if (opts.startup_timeout <= std::chrono::nanoseconds::zero()) {
    opts.startup_timeout = kDefaultStartupTimeout;
  }
  if (opts.step_timeout <= std::chrono::nanoseconds::zero())
    opts.step_timeout = kDefaultStepTimeout;
  if (opts.close_timeout <= std::chrono::nanoseconds::zero()) {
    opts.close_timeout = kDefaultCloseTimeout;
  }
  if (!opts.logf) opts.logf = [](std::string_view line) { log::Print(line); };
  if (opts.clock == nullptr) opts.clock = &RealClock();
  return opts;
}

Result<std::unique_ptr<Host>> StartHost(HostOptions opts) {
  if (opts.program.empty()) return Fail(Errorf("%w: empty program", ErrGPUPipeInvalidRequest()));
  // Only an absolute path: a bare name would be looked up where the
  // environment says, and could start another program than the agent meant.
  if (opts.program.front() != '/') {
    return Fail(
        Errorf("%w: program %q is not an absolute path", ErrGPUPipeInvalidRequest(), opts.program));
  }
  if (auto valid = opts.start.Validate(); !valid) {
    return Fail(Errorf("%w: %v", ErrGPUPipeInvalidRequest(), valid.error()));
  }
  opts = WithDefaults(std::move(opts));
  Clock& clock = *opts.clock;
  const Clock::MonoTime deadline = clock.Monotonic() + opts.startup_timeout;

  auto child = ChildProcess::Start({opts.program, opts.args, opts.env});
  if (!child) return Fail(child.error());
  std::unique_ptr<Host> host(new Host(std::move(opts), std::move(*child)));
  host->StartTasks();

  if (auto w = host->Write(kMsgStart, 0, EncodeStart(host->opts_.start)); !w) {
    host->AbortStartup();
    return Fail(Errorf("gpupipe: write start: %w", w.error()));
  }

  std::optional<Error> err;
  auto m = host->Receive(deadline - clock.Monotonic(), ErrGPUPipeChildNotReady());
  if (!m) {
    err = m.error();
  } else if (m->header.type == kMsgReady) {
    auto ready = DecodeReady(m->payload);
    if (ready) {
      host->ready_ = std::move(*ready);
    } else {
      err = ready.error();
    }
  } else if (m->header.type == kMsgError) {
    auto ce = DecodeError(m->payload);
    err = ce ? ToError(std::move(*ce)) : ce.error();
  } else {
    err = ProtoErr("startup message type %d", m->header.type);
  }
  if (err) {
    host->AbortStartup();
    return Fail(Errorf("gpupipe: startup: %w", *err));
  }

  const gpupipe::Ready& r = host->ready_;
  host->SetLimit(MaxFramePayload(r.out_w, r.out_h));
  host->opts_.logf(Sprintf("[GPUPIPE] child pid=%d ready %dx%d -> %dx%d adapter=%q mft=%q",
                           host->PID(), r.src_w, r.src_h, r.out_w, r.out_h, r.adapter, r.mft));
  return host;
}

Host::Host(HostOptions opts, std::unique_ptr<ChildProcess> child)
    : opts_(std::move(opts)), clock_(*opts_.clock), child_(std::move(child)) {}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    child_->CloseStdin();
  }
  StopHelpers();
  child_->Kill();
  // The child is dead or dying; readers still blocked (something else may
  // hold the child's pipes open) are woken so the tasks can be joined.
  canceller_.Cancel();
  for (std::jthread* t : {&reader_, &relay_, &waiter_}) {
    if (t->joinable()) t->join();
  }
}

void Host::StartTasks() {
  waiter_ = std::jthread([this] { WaitForChild(); });
  relay_ = std::jthread([this] { RelayStderr(); });
  reader_ = std::jthread([this] { ReadLoop(); });
}

void Host::WaitForChild() {
  out_done_.Wait();
  err_done_.Wait();
  child_->WaitAndReap();
  wait_done_.Close();
}

void Host::ReadLoop() {
  PipeReader pipe(child_->stdout_fd(), &canceller_);
  std::int64_t limit = kStartupPayloadLimit;
  bool first = true;
  for (;;) {
    Inbound m;
    auto msg = ReadMessage(pipe, limit, &m.header);
    if (msg) {
      m.payload = std::move(msg->payload);
    } else {
      m.error = msg.error();
      out_done_.Close();
    }
    const bool ended = m.error.has_value();
    {
      std::unique_lock lock(in_mu_);
      in_cv_.wait(lock, [this] { return !in_.has_value() || stop_; });
      if (stop_) break;
      in_ = std::move(m);
    }
    in_cv_.notify_all();
    if (ended) break;
    if (first) {
      first = false;
      std::unique_lock lock(in_mu_);
      in_cv_.wait(lock, [this] { return limit_.has_value() || stop_; });
      if (stop_) break;
      limit = *limit_;
    }
  }
  out_done_.Close();
}

void Host::RelayStderr() {
  PipeReader pipe(child_->stderr_fd(), &canceller_);
  std::string pending;
  std::uint8_t chunk[4096];
  bool relaying = true;
  bool ended_cleanly = false;
  for (;;) {
    auto n = pipe.Read(chunk);
    if (!n) break;
    if (*n == 0) {
      ended_cleanly = true;
      break;
    }
    if (!relaying) continue;  // an over-long line ended relaying: drain to the end
    pending.append(reinterpret_cast<const char*>(chunk), *n);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxStderrLine) {
        relaying = false;
        break;
      }
      opts_.logf(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxStderrLine) relaying = false;
    if (!relaying) pending.clear();
  }
  // The last line may lack its line feed.
  if (relaying && ended_cleanly && !pending.empty()) opts_.logf(pending);
  err_done_.Close();
}

Result<void> Host::Write(std::uint16_t type, std::uint32_t seq,
                         std::span<const std::uint8_t> payload) {
  PipeWriter pipe(child_->stdin_fd());
  return WriteMessage(pipe, type, seq, payload);
}

Result<Host::Inbound> Host::Receive(std::chrono::nanoseconds d, const Error& timeout_err) {
  if (d <= std::chrono::nanoseconds::zero()) return Fail(timeout_err);
  Inbound m;
  {
    std::unique_lock lock(in_mu_);
    const bool got =
        WaitFor(clock_, lock, in_cv_, std::stop_token(), d, [this] { return in_.has_value(); });
    if (!got) return Fail(timeout_err);
    m = std::move(*in_);
    in_.reset();
  }
  in_cv_.notify_all();
  if (m.error) {
    if (Is(*m.error, ErrEOF()) || Is(*m.error, ErrUnexpectedEOF())) {
      return Fail(Errorf("%w: %v", ErrGPUPipeChildExited(), *m.error));
    }
    return Fail(*m.error);
  }
  return m;
}

Error Host::ReportedError(Error err) {
  auto m = Receive(kReportedErrorWait, err);
  if (!m || m->header.type != kMsgError) return err;
  auto ce = DecodeError(m->payload);
  return ce ? ToError(std::move(*ce)) : ce.error();
}

Result<Reply> Host::Next(const NextRequest& req) {
  if (req.wait_ms > kMaxWaitMS) {
    return Fail(Errorf("%w: wait %d ms", ErrGPUPipeInvalidRequest(), req.wait_ms));
  }
  std::lock_guard lock(mu_);
  if (failed_) return Fail(*failed_);
  ++seq_;
  if (auto w = Write(kMsgNext, seq_, EncodeNext(req)); !w) {
    return Fail(
        FailLocked(ReportedError(Errorf("%w: write: %v", ErrGPUPipeChildExited(), w.error()))));
  }
  auto m = Receive(std::chrono::milliseconds(req.wait_ms) + opts_.step_timeout,
                   ErrGPUPipeChildTimeout());
  if (!m) return Fail(FailLocked(m.error()));
  const Header h = m->header;
  if (h.type == kMsgError) {
    auto ce = DecodeError(m->payload);
    return Fail(FailLocked(ce ? ToError(std::move(*ce)) : ce.error()));
  }
  if (h.seq != seq_) {
    return Fail(FailLocked(ProtoErr("reply type %d seq %d for request %d", h.type, h.seq, seq_)));
  }
  Result<Reply> reply = Fail(ProtoErr("reply type %d", h.type));
  switch (h.type) {
    case kMsgFrame:
      reply = DecodeFrame(std::move(m->payload));
      break;
    case kMsgUnchanged:
      reply = DecodeUnchanged(m->payload);
      break;
    case kMsgGeometry:
      reply = DecodeGeometry(m->payload);
      break;
    default:
      break;
  }
  if (!reply) return Fail(FailLocked(reply.error()));
  // The new size needs a new pipeline; this child stays up until Close.
  if (h.type == kMsgGeometry) failed_ = ErrGPUPipeEnded();
  return reply;
}

Result<void> Host::SetBitrate(std::uint32_t kbps) {
  if (!ValidBitrate(kbps)) {
    return Fail(Errorf("%w: %v", ErrGPUPipeInvalidRequest(), ProtoErr("bitrate %d kbps", kbps)));
  }
  return Control(kMsgSetBitrate, EncodeU32(kbps));
}

Result<void> Host::RequestKeyframe() { return Control(kMsgRequestKeyframe, {}); }

Result<void> Host::Control(std::uint16_t type, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (failed_) return Fail(*failed_);
  ++seq_;
  if (auto w = Write(type, seq_, payload); !w) {
    return Fail(
        FailLocked(ReportedError(Errorf("%w: write: %v", ErrGPUPipeChildExited(), w.error()))));
  }
  return {};
}

Error Host::FailLocked(Error err) {
  if (failed_) return err;
  failed_ = err;
  opts_.logf(Sprintf("[GPUPIPE] child pid=%d ended: %v", PID(), err));
  // Nothing receives after a failure. Left running, the reader could hold a
  // late answer it can never hand over and so never see the child's end,
  // and the child would then never be reaped.
  StopHelpers();
  Kill();
  return err;
}

void Host::Kill() {
  child_->Kill();
  if (!wait_done_.WaitFor(clock_, opts_.close_timeout)) {
    opts_.logf(Sprintf("[GPUPIPE] child pid=%d not reaped after kill", PID()));
  }
  child_->CloseStdin();
}

Result<void> Host::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_result_) return *close_result_;
  std::lock_guard lock(mu_);
  if (!failed_ || failed_->SameAs(ErrGPUPipeEnded())) {
    ++seq_;
    if (Write(kMsgStop, seq_, {})) {
      auto m = Receive(opts_.close_timeout, ErrGPUPipeChildTimeout());
      if (m && m->header.type != kMsgStopped) {
        opts_.logf(
            Sprintf("[GPUPIPE] child pid=%d answered stop with type %d", PID(), m->header.type));
      }
    }
    if (!failed_) failed_ = ErrGPUPipeEnded();
  }
  child_->CloseStdin();
  if (!wait_done_.WaitFor(clock_, opts_.close_timeout)) Kill();
  Result<void> result;
  if (!wait_done_.IsClosed()) result = Fail(Errorf("gpupipe: child pid=%d not reaped", PID()));
  StopHelpers();
  close_result_ = result;
  return result;
}

void Host::StopHelpers() {
  {
    std::lock_guard lock(in_mu_);
    stop_ = true;
  }
  in_cv_.notify_all();
}

void Host::AbortStartup() {
  StopHelpers();
  Kill();
  // The job owner of other platforms would be released here; stopping the
  // helpers again keeps the release step's promise.
  StopHelpers();
}

void Host::SetLimit(std::int64_t limit) {
  {
    std::lock_guard lock(in_mu_);
    limit_ = limit;
  }
  in_cv_.notify_all();
}

}  // namespace qv::gpupipe
