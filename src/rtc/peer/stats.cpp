#include "rtc/peer/stats.h"

#include <fmt/format.h>

namespace qv::rtc::peer::stats {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string_view TypeName(const Entry& entry) {
  return std::visit(
      Overloaded{
          [](const OutboundRtp&) -> std::string_view { return "outbound-rtp"; },
          [](const RemoteInboundRtp&) -> std::string_view { return "remote-inbound-rtp"; },
          [](const CandidatePair&) -> std::string_view { return "candidate-pair"; },
          [](const Candidate& c) -> std::string_view {
            return c.remote ? "remote-candidate" : "local-candidate";
          },
          [](const Transport&) -> std::string_view { return "transport"; },
          [](const Codec&) -> std::string_view { return "codec"; },
      },
      entry);
}

const std::string& IdOf(const Entry& entry) {
  return std::visit([](const auto& typed) -> const std::string& { return typed.id; }, entry);
}

const Candidate* Report::LocalCandidate(std::string_view id) const {
  const Candidate* c = Get<Candidate>(id);
  return c && !c->remote ? c : nullptr;
}

const Candidate* Report::RemoteCandidate(std::string_view id) const {
  const Candidate* c = Get<Candidate>(id);
  return c && c->remote ? c : nullptr;
}

std::optional<double> SelectedPairRoundTripTime(const Report& report) {
  const CandidatePair* best = nullptr;
  for (const CandidatePair* pair : report.All<CandidatePair>()) {
    if (pair->state != "succeeded" || !pair->current_round_trip_time ||
        *pair->current_round_trip_time <= 0)
      continue;
    if (!best ||
        pair->bytes_sent + pair->bytes_received > best->bytes_sent + best->bytes_received) {
      best = pair;
    }
  }
  if (!best) return std::nullopt;
  return best->current_round_trip_time;
}

std::string CandidateId(bool remote, std::string_view address, uint16_t port,
                        std::string_view protocol, std::string_view type) {
  return fmt::format("{}_{}_{}_{}_{}", remote ? "RC" : "LC", type, protocol, address, port);
}

std::string CandidatePairId(std::string_view local_id, std::string_view remote_id) {
  return fmt::format("CP_{}_{}", local_id, remote_id);
}

}  // namespace qv::rtc::peer::stats
