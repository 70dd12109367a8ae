#include "webrtc/diagnostics/pair_summary.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/format.h"

namespace qv::webrtc::diagnostics {
namespace {

struct Addr {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};
};

std::optional<Addr> ParseAddr(std::string_view text) {
  const std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) return a;
  return std::nullopt;
}

bool Private(const Addr& a) {
  if (a.v4) {
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) ||
           (a.b[0] == 192 && a.b[1] == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;
}

std::string Side(const rtc::peer::stats::Candidate* c) {
  if (c == nullptr) return "?/?";
  return c->candidate_type + "/" + c->protocol;
}

}  // namespace

std::string PairSummaryLine(std::string_view reason, const rtc::peer::stats::Report& report) {
  int total = 0, succeeded = 0, failed = 0, in_progress = 0, waiting = 0;
  for (const auto* p : report.All<rtc::peer::stats::CandidatePair>()) {
    ++total;
    if (p->state == "succeeded") ++succeeded;
    if (p->state == "failed") ++failed;
    if (p->state == "in-progress") ++in_progress;
    if (p->state == "frozen" || p->state == "waiting") ++waiting;
  }
  std::string selected = "none";
  for (const auto* t : report.All<rtc::peer::stats::Transport>()) {
    if (t->selected_candidate_pair_id.empty()) continue;
    if (const auto* p =
            report.Get<rtc::peer::stats::CandidatePair>(t->selected_candidate_pair_id)) {
      selected = "local:" + Side(report.LocalCandidate(p->local_candidate_id)) +
                 " remote:" + Side(report.RemoteCandidate(p->remote_candidate_id));
    }
    break;
  }
  return Sprintf(
      "[ICE] pairs reason=%s total=%d checked=%d succeeded=%d failed=%d in_progress=%d "
      "waiting=%d selected=%s",
      reason, total, succeeded + failed + in_progress, succeeded, failed, in_progress, waiting,
      selected);
}

bool SamePrivateLan(std::string_view a, std::string_view b) {
  const auto x = ParseAddr(a);
  const auto y = ParseAddr(b);
  if (!x || !y || x->v4 != y->v4 || !Private(*x) || !Private(*y)) return false;
  const std::size_t n = x->v4 ? 3 : 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (x->b[i] != y->b[i]) return false;
  }
  return true;
}

bool LanPathPossible(const rtc::peer::stats::Report& report) {
  for (const auto* p : report.All<rtc::peer::stats::CandidatePair>()) {
    const auto* l = report.LocalCandidate(p->local_candidate_id);
    const auto* r = report.RemoteCandidate(p->remote_candidate_id);
    if (l == nullptr || r == nullptr) continue;
    if (l->candidate_type != "host" || r->candidate_type != "host") continue;
    if (SamePrivateLan(l->address, r->address)) return true;
  }
  return false;
}

}  // namespace qv::webrtc::diagnostics
