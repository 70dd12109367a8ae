// libFuzzer entry point for the negotiation core as the peer connection
// drives it: remote offers, answers, pranswers and rollbacks whose text comes
// from the input, the host's own offers and answers, added and changed
// transceivers, trickled candidates, and a second core of our own that
// offers and answers back, so that mutated text meets a core in every
// signaling state. After each step the core must still be in a coherent
// state: a refused description changes nothing, the pending descriptions
// match the state, an offer or answer the core made is one it accepts, and
// no two transceivers own one mid.
//
// Input format: a script of steps, each an opcode byte and its operands; a
// text operand is a 2-byte big-endian length and that many bytes (capped,
// a short last one takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rtc/peer/negotiation.h"

namespace qv::rtc::peer::fuzz {

// Larger texts add nothing the parser has not seen and slow every run.
inline constexpr size_t kMaxText = 16 * 1024;

enum Op : uint8_t {
  kRemoteOffer,
  kRemoteAnswer,
  kRemotePranswer,
  kRemoteRollback,
  kLocalOffer,   // operand: bit 0 restarts ICE
  kLocalAnswer,  // operand: the DTLS role of a transport that exists
  kLocalPranswer,
  kLocalRollback,
  kAddTransceiver,     // operand: bit 0 the kind, bits 1-2 the direction
  kChangeTransceiver,  // operands: which, then bit 0 stops, bits 1-2 direction
  kWantData,
  kCandidate,  // operands: m-line index, text "candidate\nufrag\nmid"
  kPeer,       // operand: 0 the peer takes our offer, 1 it offers, 2 it answers,
               // 3 it adds a transceiver
  kOpCount,
};

class Script {
 public:
  explicit Script(std::span<const uint8_t> input) : input_(input) {}
  bool done() const { return at_ >= input_.size(); }
  uint8_t Byte() { return done() ? 0 : input_[at_++]; }
  std::string Text() {
    size_t len = static_cast<size_t>(Byte()) << 8;
    len |= Byte();
    len = std::min({len, kMaxText, input_.size() - at_});
    std::string out(reinterpret_cast<const char*>(input_.data() + at_), len);
    at_ += len;
    return out;
  }

 private:
  std::span<const uint8_t> input_;
  size_t at_ = 0;
};

inline std::string FuzzFingerprint(const char* byte) {
  std::string out = byte;
  for (int i = 1; i < 32; ++i) out += std::string(":") + byte;
  return out;
}

inline std::shared_ptr<Transceiver> MakeTransceiver(MediaKind kind, TransceiverInit init) {
  static uint32_t ssrc = 1000;
  ++ssrc;
  CodecParameters row;
  if (kind == MediaKind::kVideo) {
    row.mime_type = "video/VP8";
    row.clock_rate = 90000;
    row.payload_type = 96;
  } else {
    row.mime_type = "audio/opus";
    row.clock_rate = 48000;
    row.channels = 2;
    row.payload_type = 111;
  }
  return std::make_shared<Transceiver>(
      kind, std::move(init), ssrc, "t", std::vector{row}, [] {},
      std::make_shared<RtpSender>(kind, ssrc, nullptr));
}

inline Negotiation MakeCore(const std::string& name, const char* fingerprint_byte) {
  auto generation = std::make_shared<int>(0);
  return Negotiation(
      Negotiation::Identity{.session_id = "1",
                            .cname = name,
                            .fingerprint = FuzzFingerprint(fingerprint_byte),
                            .credentials = {name + "uf0", name + "pw0pw0pw0pw0pw0pw0pw0"}},
      MakeTransceiver, [name, generation] {
        ++*generation;
        return ice::Credentials{name + "uf" + std::to_string(*generation),
                                name + "pw" + std::string(20, 'x') + std::to_string(*generation)};
      });
}

inline sdp::Direction DirectionOf(uint8_t bits) {
  return static_cast<sdp::Direction>((bits >> 1) & 3);
}

// The checks that hold after every step, whatever the input.
inline void CheckCoherent(const Negotiation& core) {
  using jsep::SignalingState;
  switch (core.state()) {
    case SignalingState::kStable:
      if (core.pending_local() || core.pending_remote()) std::abort();
      break;
    case SignalingState::kHaveLocalOffer:
      if (!core.pending_local() || core.pending_remote()) std::abort();
      break;
    case SignalingState::kHaveRemoteOffer:
      if (core.pending_local() || !core.pending_remote()) std::abort();
      break;
    case SignalingState::kHaveLocalPranswer:
    case SignalingState::kHaveRemotePranswer:
      break;
    default:  // nothing closes the core, and no other value exists
      std::abort();
  }
  std::set<std::string> mids;
  for (const auto& t : core.transceivers()) {
    if (auto mid = t->mid(); mid && !mids.insert(*mid).second) std::abort();
  }
}

// A step that sets a description: refused, it changes nothing; accepted, it
// reports the state it left.
template <typename Set>
void Apply(Negotiation& core, Set&& set) {
  const jsep::SignalingState before = core.state();
  auto step = set();
  if (!step) {
    if (core.state() != before) std::abort();
  } else if (step->state != core.state() || step->state_changed != (before != core.state())) {
    std::abort();
  }
  CheckCoherent(core);
}

// A description the core made itself: setting it in the state it was made
// in must succeed.
inline void SetOwn(Negotiation& core, const Result<Description>& made, jsep::SdpType type) {
  if (!made) return;
  Apply(core, [&] {
    auto step = core.SetLocal({type, made->sdp});
    if (!step) std::abort();
    return step;
  });
}

// Runs one script against a fresh host core; returns its final state.
inline jsep::SignalingState RunNegotiationScript(std::span<const uint8_t> input) {
  Negotiation host = MakeCore("h", "AA");
  Negotiation peer = MakeCore("p", "BB");
  Script script(input);
  int steps = 0;
  // Each step costs a parse or two; a long script only repeats them.
  while (!script.done() && steps++ < 64) {
    const uint8_t op = script.Byte() % kOpCount;
    switch (static_cast<Op>(op)) {
      case kRemoteOffer:
      case kRemoteAnswer:
      case kRemotePranswer: {
        static constexpr jsep::SdpType kTypes[] = {jsep::SdpType::kOffer, jsep::SdpType::kAnswer,
                                                   jsep::SdpType::kPranswer};
        const Description d{kTypes[op - kRemoteOffer], script.Text()};
        Apply(host, [&] { return host.SetRemote(d); });
        break;
      }
      case kRemoteRollback:
        Apply(host, [&] { return host.SetRemote({jsep::SdpType::kRollback, ""}); });
        break;
      case kLocalOffer: {
        auto offer = host.CreateOffer({.ice_restart = (script.Byte() & 1) != 0});
        SetOwn(host, offer, jsep::SdpType::kOffer);
        break;
      }
      case kLocalAnswer:
      case kLocalPranswer: {
        const uint8_t role = script.Byte() % 3;
        auto answer = host.CreateAnswer(role == 0 ? std::nullopt : std::optional<bool>(role == 1));
        SetOwn(host, answer,
               op == kLocalAnswer ? jsep::SdpType::kAnswer : jsep::SdpType::kPranswer);
        break;
      }
      case kLocalRollback:
        Apply(host, [&] { return host.SetLocal({jsep::SdpType::kRollback, ""}); });
        break;
      case kAddTransceiver: {
        const uint8_t b = script.Byte();
        host.AddTransceiver((b & 1) ? MediaKind::kAudio : MediaKind::kVideo,
                            {.direction = DirectionOf(b), .stream_ids = {"s"}});
        (void)host.RequestNegotiation();
        break;
      }
      case kChangeTransceiver: {
        const uint8_t which = script.Byte();
        const uint8_t b = script.Byte();
        const auto& all = host.transceivers();
        if (all.empty()) break;
        const auto& t = all[which % all.size()];
        if (b & 1) {
          t->Stop();
        } else {
          t->SetDirection(DirectionOf(b));
        }
        (void)host.RequestNegotiation();
        break;
      }
      case kWantData:
        host.WantData();
        (void)host.RequestNegotiation();
        break;
      case kCandidate: {
        const int index = script.Byte();
        const std::string text = script.Text();
        ice::CandidateInit c{
            .candidate = text, .sdp_mid = "", .sdp_mline_index = index, .username_fragment = ""};
        if (auto nl = text.find('\n'); nl != std::string::npos) {
          c.candidate = text.substr(0, nl);
          c.username_fragment = text.substr(nl + 1);
          if (auto nl2 = c.username_fragment.find('\n'); nl2 != std::string::npos) {
            c.sdp_mid = c.username_fragment.substr(nl2 + 1);
            c.username_fragment.resize(nl2);
          }
        }
        (void)host.RouteRemoteCandidate(std::move(c));
        CheckCoherent(host);
        break;
      }
      case kPeer:
        switch (script.Byte() % 4) {
          case 0:
            if (const auto& offer = host.pending_local())
              Apply(peer, [&] { return peer.SetRemote(offer->text); });
            break;
          case 1: {
            auto offer = peer.CreateOffer({});
            SetOwn(peer, offer, jsep::SdpType::kOffer);
            if (offer) Apply(host, [&] { return host.SetRemote(*offer); });
            break;
          }
          case 2: {
            auto answer = peer.CreateAnswer(std::nullopt);
            SetOwn(peer, answer, jsep::SdpType::kAnswer);
            if (answer) Apply(host, [&] { return host.SetRemote(*answer); });
            break;
          }
          default:
            peer.AddTransceiver(MediaKind::kVideo, {});
            break;
        }
        break;
      case kOpCount:
        break;
    }
    // Whether an offer is needed is a question any state can ask.
    (void)host.NeedsNegotiation();
  }
  return host.state();
}

}  // namespace qv::rtc::peer::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::rtc::peer::fuzz::RunNegotiationScript(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
