#include "hostui/hostbroker/gate.h"

#include "core/format.h"

namespace qv::hostbroker {
namespace {

constexpr std::chrono::seconds kResolveWait{5};

}  // namespace

const Error& ErrInstalledBackendUnsupported() {
  static const Error e = Error::New("installed desktop backend is only supported on Windows");
  return e;
}

const Error& ErrBackendNotConfigured() {
  static const Error e = Error::New("installed desktop backend is not configured");
  return e;
}

const Error& ErrUnexpectedAttachment() {
  static const Error e = Error::New("installed broker gate received an unexpected attachment");
  return e;
}

Gate::Gate(std::shared_ptr<ClientGate> gate, std::string target)
    : gate_(std::move(gate)), target_(std::move(target)) {}

std::shared_ptr<Gate> Gate::New(Clock& clock, std::string target) {
  return std::make_shared<Gate>(std::make_shared<ClientGate>(clock), std::move(target));
}

std::string Gate::TargetName() const {
  if (!gate_) return "own";
  if (auto client = gate_->Peek(); client && *client) return (*client)->Target();
  return target_;
}

void Gate::Fail(Error err) {
  if (gate_) gate_->Fail(std::move(err));
}

bool Gate::Publish(std::shared_ptr<desktopbroker::Attachment> attachment) {
  if (!gate_) return false;
  auto client = std::dynamic_pointer_cast<desktopbroker::Client>(attachment);
  if (attachment && !client) {
    gate_->Fail(ErrUnexpectedAttachment());
    return false;
  }
  if (client && target_ != "own") {
    gate_->Fail(
        Errorf("installed broker lease target %q does not match gate target %q", "own", target_));
    return false;
  }
  return gate_->Publish(std::move(client));
}

std::optional<Error> Gate::Resolve(std::chrono::nanoseconds limit) {
  if (!gate_) return ErrBackendNotConfigured();
  auto got = gate_->Wait(limit);
  if (!got) return got.error();
  return std::nullopt;
}

bool Gate::Resolved() const { return !gate_ || gate_->Resolved(); }

std::pair<std::optional<Error>, bool> Gate::Outcome() const {
  if (!gate_) return {ErrBackendNotConfigured(), true};
  return gate_->Outcome();
}

Result<std::vector<video::MonitorInfo>> Gate::EnumerateMonitors() {
  if (!gate_) return ::qv::Fail(ErrBackendNotConfigured());
  auto client = gate_->Wait(kResolveWait);
  if (!client) return ::qv::Fail(client.error());
  if (!*client) return ::qv::Fail(ErrBackendNotConfigured());
  return (*client)->EnumerateMonitors();
}

Result<std::unique_ptr<video::CaptureSource>> Gate::NewCapture(const video::CaptureConfig&) {
  return ::qv::Fail(ErrInstalledBackendUnsupported());
}

Result<std::unique_ptr<input::Controller>> Gate::NewInput() {
  return ::qv::Fail(ErrInstalledBackendUnsupported());
}

Result<std::shared_ptr<desktopbroker::Attachment>> StartInstalledBroker(const Context&,
                                                                        signaling::Client*,
                                                                        std::shared_ptr<Gate>,
                                                                        std::function<void()>) {
  return Fail(ErrInstalledBackendUnsupported());
}

void Owner::SetGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

std::shared_ptr<Gate> Owner::CurrentGate() const {
  std::lock_guard lock(mu_);
  return gate_;
}

bool Owner::InstallIfCurrent(const std::shared_ptr<Gate>& gate,
                             const std::function<void(const std::shared_ptr<Gate>&)>& install) {
  std::lock_guard lock(mu_);
  if (!SelectedLocked(gate)) return false;
  install(gate);
  return true;
}

std::optional<Owner::Started> Owner::Begin(const std::shared_ptr<Gate>& gate) {
  std::lock_guard lock(mu_);
  if (cancel_ || !SelectedLocked(gate)) return std::nullopt;
  Context ctx = WithCancel(Context::Background());
  ++token_;
  cancel_ = ctx;
  return Started{token_, ctx};
}

bool Owner::Publish(std::uint64_t token, const std::shared_ptr<Gate>& gate,
                    std::shared_ptr<desktopbroker::Attachment> attachment) {
  std::lock_guard lock(mu_);
  if (token != token_ || !cancel_ || !SelectedLocked(gate)) return false;
  if (!gate->Publish(attachment)) return false;
  client_ = std::move(attachment);
  return true;
}

void Owner::ClearStarting(std::uint64_t token) {
  std::lock_guard lock(mu_);
  if (token == token_ && !client_) cancel_.reset();
}

std::optional<Owner::Retired> Owner::RetireIf(std::uint64_t token, bool only_if_current,
                                              const Guard& guard, const NextGate& next) {
  std::lock_guard lock(mu_);
  if (only_if_current && (token != token_ || !cancel_)) return std::nullopt;
  if (guard && !guard(*this)) return std::nullopt;
  Retired out;
  if (cancel_) out.cancel = [ctx = *cancel_] { ctx.Cancel(); };
  out.attachment = std::move(client_);
  ++token_;
  cancel_.reset();
  client_.reset();
  gate_ = next ? next() : nullptr;
  out.next = gate_;
  return out;
}

std::optional<Owner::Retired> Owner::Retire(std::uint64_t token, bool only_if_current,
                                            const NextGate& next) {
  return RetireIf(token, only_if_current, nullptr, next);
}

bool Owner::SelectedLocked(const std::shared_ptr<Gate>& gate) const {
  return gate != nullptr && gate == gate_;
}

}  // namespace qv::hostbroker
