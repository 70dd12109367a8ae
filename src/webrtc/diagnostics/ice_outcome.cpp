#include "webrtc/diagnostics/ice_outcome.h"

#include <charconv>
#include <vector>

#include "core/format.h"
#include "core/strings.h"

namespace qv::webrtc::diagnostics {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  line = TrimSpace(line);
  if (line.substr(0, 10) == "candidate:") line.remove_prefix(10);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::int64_t Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::string RemoteCandidateDiagnostic::String() const {
  return Sprintf(
      "type=%s protocol=%s address=%s port=%d generation=%d attempt=%d ufrag_match=%s outcome=%s",
      type, protocol, address, port, generation, attempt_id, ufrag_match, outcome);
}

std::optional<RemoteCandidateDiagnostic> ParseRemoteCandidateDiagnostic(std::string_view line) {
  const auto f = Fields(line);
  if (f.size() < 6) return std::nullopt;
  RemoteCandidateDiagnostic d;
  d.protocol = f[2];
  d.address = f[4];
  int port = 0;
  const auto [end, ec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), port);
  if (ec == std::errc{} && end == f[5].data() + f[5].size() && port >= 1 && port <= 65535) {
    d.port = port;
  }
  for (std::size_t i = 6; i + 1 < f.size(); ++i) {
    if (f[i] == "typ") d.type = f[i + 1];
  }
  return d;
}

std::string CandidateUfrag(std::string_view line) {
  const auto f = Fields(line);
  for (std::size_t i = 6; i + 1 < f.size(); ++i) {
    if (f[i] == "ufrag") return std::string(f[i + 1]);
  }
  return {};
}

std::set<std::string> AppliedRemoteUfrags(std::string_view sdp) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    const auto lf = sdp.find('\n', start);
    std::string_view line =
        sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    constexpr std::string_view kPrefix = "a=ice-ufrag:";
    if (line.substr(0, kPrefix.size()) == kPrefix && line.size() > kPrefix.size()) {
      out.insert(std::string(line.substr(kPrefix.size())));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

void OutcomeTracker::MarkOfferApplied(Clock::MonoTime at) {
  std::lock_guard lock(mu_);
  if (!offer_applied_at_) offer_applied_at_ = at;
}

void OutcomeTracker::NoteState(std::string_view state, Clock::MonoTime at) {
  if (state != "connected" && state != "failed") return;
  std::lock_guard lock(mu_);
  if (!state_.empty() || emitted_) return;
  state_ = state;
  elapsed_ms_ = offer_applied_at_ ? Millis(at - *offer_applied_at_) : 0;
}

std::optional<OutcomeTracker::Noted> OutcomeTracker::TakePending() {
  std::lock_guard lock(mu_);
  if (state_.empty() || emitted_) return std::nullopt;
  emitted_ = true;
  return Noted{state_, elapsed_ms_};
}

std::optional<OutcomeTracker::Noted> OutcomeTracker::TakeFinal(Clock::MonoTime now) {
  std::lock_guard lock(mu_);
  if (emitted_) return std::nullopt;
  emitted_ = true;
  if (!state_.empty()) return Noted{state_, elapsed_ms_};
  return Noted{"aborted", offer_applied_at_ ? Millis(now - *offer_applied_at_) : 0};
}

void OutcomeTracker::Store(const MediaOutcome& outcome) {
  std::lock_guard lock(mu_);
  result_ = outcome;
}

std::optional<MediaOutcome> OutcomeTracker::Last() const {
  std::lock_guard lock(mu_);
  return result_;
}

}  // namespace qv::webrtc::diagnostics
