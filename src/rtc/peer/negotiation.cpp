#include "rtc/peer/negotiation.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::peer {

namespace {

std::optional<MediaKind> KindOf(const sdp::MediaDescription& section) {
  if (!section.IsRtp()) return std::nullopt;
  if (section.media == "video") return MediaKind::kVideo;
  if (section.media == "audio") return MediaKind::kAudio;
  return std::nullopt;
}

// The section whose transport everything shares under BUNDLE: the first
// accepted one (the bundle tag).
const sdp::MediaDescription* TransportSection(const sdp::SessionDescription& description) {
  const std::string tag = BundleTag(description);
  for (const auto& section : description.media) {
    if (section.port == 0) continue;
    if (tag.empty() || section.Mid() == tag) return &section;
  }
  return nullptr;
}

bool HasDataSection(const sdp::SessionDescription& description) {
  return std::ranges::any_of(description.media, [](const sdp::MediaDescription& s) {
    return s.port != 0 && IsDataSection(s);
  });
}

bool Carries(const std::optional<ParsedDescription>& description, const std::string& mid) {
  return description && description->sdp.FindMedia(mid) != nullptr;
}

}  // namespace

Negotiation::Negotiation(Identity identity, TransceiverFactory make_transceiver,
                         CredentialSource new_credentials)
    : identity_(std::move(identity)),
      make_transceiver_(std::move(make_transceiver)),
      new_credentials_(std::move(new_credentials)),
      local_credentials_(identity_.credentials) {}

std::optional<Description> Negotiation::LocalDescription() const {
  if (pending_local_) return pending_local_->text;
  if (current_local_) return current_local_->text;
  return std::nullopt;
}

std::optional<Description> Negotiation::RemoteDescription() const {
  if (pending_remote_) return pending_remote_->text;
  if (current_remote_) return current_remote_->text;
  return std::nullopt;
}

std::shared_ptr<Transceiver> Negotiation::AddTransceiver(MediaKind kind, TransceiverInit init) {
  auto transceiver = make_transceiver_(kind, std::move(init));
  transceivers_.push_back(transceiver);
  return transceiver;
}

LocalParameters Negotiation::Params(sdp::SetupRole setup, const ice::Credentials& credentials) {
  LocalParameters params;
  params.ice_ufrag = credentials.ufrag;
  params.ice_pwd = credentials.pwd;
  params.fingerprint = identity_.fingerprint;
  params.setup = setup;
  params.session_id = identity_.session_id;
  params.session_version = ++session_version_;
  params.cname = identity_.cname;
  params.max_message_size = identity_.max_message_size;
  return params;
}

Result<Description> Negotiation::CreateAnswer(std::optional<bool> dtls_client) {
  if (state_ != jsep::SignalingState::kHaveRemoteOffer || !pending_remote_) {
    return Fail(Errorf("peer: cannot create an answer in state %s", jsep::ToString(state_)));
  }
  // The host is the DTLS client unless the offer insists on being it; an
  // existing association keeps its role.
  sdp::SetupRole setup = sdp::SetupRole::kActive;
  if (dtls_client) {
    setup = *dtls_client ? sdp::SetupRole::kActive : sdp::SetupRole::kPassive;
  } else if (const auto* section = TransportSection(pending_remote_->sdp);
             section && section->Setup() == sdp::SetupRole::kActive) {
    setup = sdp::SetupRole::kPassive;
  }
  // The remote restarts ICE: the answer carries our new credentials too.
  if (proposed_remote_ && !proposed_local_) proposed_local_ = new_credentials_();
  const ice::Credentials& credentials = proposed_remote_ ? *proposed_local_ : local_credentials_;
  std::vector<LocalMedia> media;
  for (const auto& t : transceivers_) media.push_back(t->Describe());
  auto answer = BuildAnswer(pending_remote_->sdp, Params(setup, credentials),
                            [&](std::string_view mid) -> const LocalMedia* {
                              for (const auto& m : media) {
                                if (m.mid == mid) return &m;
                              }
                              return nullptr;
                            });
  if (!answer) return Fail(answer.error());
  return Description{jsep::SdpType::kAnswer, sdp::Write(*answer)};
}

Result<Description> Negotiation::CreateOffer(OfferOptions options) {
  if (state_ != jsep::SignalingState::kStable) {
    return Fail(Errorf("peer: cannot create an offer in state %s", jsep::ToString(state_)));
  }
  if (!current_local_) {
    // Nothing negotiated yet: the host never offers first to a viewer, but a
    // peer of our own can be the offerer (tests): a data section and the
    // transceivers.
    auto offer = BuildOffer(nullptr, Params(sdp::SetupRole::kActPass, local_credentials_),
                            OfferMedia(), true);
    if (!offer) return Fail(offer.error());
    return Description{jsep::SdpType::kOffer, sdp::Write(*offer)};
  }
  // A restart stays asked for until a negotiation settles it.
  if (options.ice_restart) proposed_local_ = new_credentials_();
  const ice::Credentials& credentials = proposed_local_ ? *proposed_local_ : local_credentials_;
  auto offer =
      BuildOffer(&current_local_->sdp, Params(sdp::SetupRole::kActPass, credentials), OfferMedia(),
                 data_wanted_, current_remote_ ? &current_remote_->sdp : nullptr);
  if (!offer) return Fail(offer.error());
  return Description{jsep::SdpType::kOffer, sdp::Write(*offer)};
}

std::vector<LocalMedia> Negotiation::OfferMedia() {
  std::vector<std::string> used;
  for (const auto& t : transceivers_) {
    if (auto mid = t->mid()) used.push_back(*mid);
  }
  // Mids a description in effect still names stay taken.
  for (const auto* d : {&current_local_, &current_remote_}) {
    if (!*d) continue;
    for (const auto& section : (*d)->sdp.media) {
      if (auto mid = section.Mid()) used.emplace_back(*mid);
    }
  }
  std::vector<LocalMedia> media;
  int next = 0;
  for (const auto& t : transceivers_) {
    if (!t->mid() && !t->stopped()) {
      std::string mid;
      do {
        mid = std::to_string(next++);
      } while (std::ranges::find(used, mid) != used.end());
      used.push_back(mid);
      t->Associate(mid);
    }
    if (t->mid()) media.push_back(t->Describe());
  }
  return media;
}

void Negotiation::AssociateRemoteOffer(const sdp::SessionDescription& offer) {
  for (const auto& section : offer.media) {
    const auto kind = KindOf(section);
    const auto mid = section.Mid();
    if (!kind || !mid) continue;
    std::shared_ptr<Transceiver> found;
    for (const auto& t : transceivers_) {
      if (t->mid() == *mid) found = t;
    }
    if (found || section.port == 0) continue;
    for (const auto& t : transceivers_) {
      if (!t->mid() && !t->stopped() && t->kind() == *kind) {
        found = t;
        break;
      }
    }
    // An offered section no transceiver wants gets one that only receives,
    // as a browser does; the host never sends on it.
    if (!found) {
      found = AddTransceiver(
          *kind, TransceiverInit{.direction = sdp::Direction::kRecvOnly, .stream_ids = {}});
      made_by_pending_.push_back(found);
    }
    found->Associate(std::string(*mid));
  }
}

void Negotiation::DiscardPending() {
  pending_local_.reset();
  pending_remote_.reset();
  proposed_local_.reset();
  proposed_remote_.reset();
  DropUnsettledMids();
}

void Negotiation::DropUnsettledMids() {
  for (const auto& made : made_by_pending_) {
    made->sender()->Stop();
    std::erase(transceivers_, made);
  }
  made_by_pending_.clear();
  for (const auto& t : transceivers_) {
    const auto mid = t->mid();
    if (!mid) continue;
    if (Carries(current_local_, *mid) || Carries(current_remote_, *mid) ||
        Carries(pending_local_, *mid) || Carries(pending_remote_, *mid))
      continue;
    t->Dissociate();
  }
}

void Negotiation::RecordNegotiated(const sdp::SessionDescription& answer, bool we_answered,
                                   NegotiationStep& step) {
  for (const auto& t : transceivers_) {
    const auto mid = t->mid();
    if (!mid) continue;
    const sdp::MediaDescription* section = answer.FindMedia(*mid);
    if (!section || section->port == 0) {
      t->Negotiated(std::nullopt, std::nullopt);
      step.senders.emplace_back(t->sender(), SenderNegotiation{});
      continue;
    }
    const sdp::Direction direction =
        we_answered ? section->GetDirection() : Reverse(section->GetDirection());
    std::optional<CodecParameters> codec;
    if (auto codecs = section->Codecs(); codecs && !codecs->empty())
      codec = FromSdp(codecs->front(), t->kind());
    t->Negotiated(direction, codec);
    SenderNegotiation negotiation;
    negotiation.sending = !t->stopped() && (direction == sdp::Direction::kSendOnly ||
                                            direction == sdp::Direction::kSendRecv);
    negotiation.codec = std::move(codec);
    negotiation.mid = *mid;
    if (auto rows = section->Extmaps(); rows) {
      auto map = rtp::ExtensionMap::FromExtmaps(*rows);
      if (map) {
        negotiation.extensions = std::move(*map);
      } else {
        log::Printf("[RTP] header extensions of mid %q ignored: %v", *mid, map.error());
      }
    }
    // Under BUNDLE every section shares one transport, and with it one
    // transport-wide sequence: the first sending section's map names its id.
    if (negotiation.sending && !step.plane_extensions)
      step.plane_extensions = negotiation.extensions;
    step.senders.emplace_back(t->sender(), std::move(negotiation));
  }
}

Result<IcePlan> Negotiation::RemoteIce(const sdp::SessionDescription& remote) const {
  const sdp::MediaDescription* section = TransportSection(remote);
  if (!section) return Fail(Errorf("peer: the remote description accepts no section"));
  const sdp::IceParameters ice = sdp::IceParametersFor(remote, *section);
  if (!ice.ufrag || !ice.pwd)
    return Fail(Errorf("peer: the remote description has no ICE credentials"));
  auto candidates = section->Candidates();
  if (!candidates) return Fail(Errorf("peer: remote candidates: %w", candidates.error()));
  IcePlan plan;
  plan.remote = ice::Credentials{std::string(*ice.ufrag), std::string(*ice.pwd)};
  const std::string mid(section->Mid().value_or(""));
  for (const auto& candidate : *candidates) {
    plan.candidates.push_back(ice::CandidateInit{.candidate = sdp::Write(candidate),
                                                 .sdp_mid = mid,
                                                 .sdp_mline_index = 0,
                                                 .username_fragment = std::string(*ice.ufrag)});
  }
  plan.end_of_candidates = section->EndOfCandidates();
  return plan;
}

Result<NegotiationStep> Negotiation::SetLocal(const Description& description) {
  NegotiationStep step;
  std::optional<sdp::SessionDescription> parsed;
  if (description.type != jsep::SdpType::kRollback) {
    auto p = sdp::Parse(description.sdp);
    if (!p) return Fail(Errorf("peer: local description: %w", p.error()));
    parsed = std::move(*p);
  }
  auto next = jsep::Apply(state_, true, description.type);
  if (!next) return Fail(next.error());
  switch (description.type) {
    case jsep::SdpType::kRollback:
      DiscardPending();
      break;
    case jsep::SdpType::kOffer:
      pending_local_ = ParsedDescription{description, std::move(*parsed)};
      break;
    case jsep::SdpType::kAnswer:
    case jsep::SdpType::kPranswer: {
      current_local_ = ParsedDescription{description, std::move(*parsed)};
      if (pending_remote_) current_remote_ = std::move(pending_remote_);
      pending_remote_.reset();
      RecordNegotiated(current_local_->sdp, true, step);
      const std::string tag = BundleTag(current_local_->sdp);
      if (!tag.empty()) {
        bundle_mid_ = tag;
        for (size_t i = 0; i < current_local_->sdp.media.size(); ++i) {
          if (current_local_->sdp.media[i].Mid() == tag) bundle_index_ = static_cast<int>(i);
        }
      }
      // The remote's restart settles with our answer: the agent takes both
      // sides' new credentials now, with the candidates kept meanwhile.
      if (proposed_remote_) {
        step.ice = std::move(*proposed_remote_);
        if (proposed_local_) {
          step.ice.restart_with = *proposed_local_;
          step.ice.restart_controlling = false;  // the remote offered it
          local_credentials_ = *proposed_local_;
        }
        remote_ufrag_ = step.ice.remote ? step.ice.remote->ufrag : remote_ufrag_;
        step.ice_restarted = true;
      }
      proposed_remote_.reset();
      proposed_local_.reset();
      made_by_pending_.clear();
      if (current_remote_) {
        step.transports.emplace(current_local_->sdp, current_remote_->sdp);
        if (auto fp = sdp::RemoteFingerprint(current_remote_->sdp);
            fp && pinned_fingerprint_.empty())
          pinned_fingerprint_ = fp->value;
      }
      break;
    }
  }
  if (description.type != jsep::SdpType::kRollback) {
    step.start_gathering = !gathering_started_;
    gathering_started_ = true;
  }
  step.state_changed = *next != state_;
  state_ = *next;
  step.state = state_;
  if (state_ == jsep::SignalingState::kStable)
    step.raise_negotiation_needed = TakeDeferredNegotiation();
  return step;
}

Result<NegotiationStep> Negotiation::SetRemote(const Description& description) {
  NegotiationStep step;
  if (description.type == jsep::SdpType::kRollback) {
    auto next = jsep::Apply(state_, false, description.type);
    if (!next) return Fail(next.error());
    DiscardPending();
    step.state_changed = *next != state_;
    state_ = *next;
    step.state = state_;
    if (state_ == jsep::SignalingState::kStable)
      step.raise_negotiation_needed = TakeDeferredNegotiation();
    return step;
  }
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed) return Fail(Errorf("peer: remote description: %w", parsed.error()));
  auto fingerprint = sdp::RemoteFingerprint(*parsed);
  if (!fingerprint) return Fail(Errorf("peer: remote description: %w", fingerprint.error()));
  auto next = jsep::Apply(state_, false, description.type);
  if (!next) return Fail(next.error());
  if (!pinned_fingerprint_.empty() && pinned_fingerprint_ != fingerprint->value)
    return Fail(Errorf("peer: the remote DTLS certificate changed during the session"));
  auto ice = RemoteIce(*parsed);
  if (!ice) return Fail(ice.error());
  const std::string ufrag = ice->remote->ufrag;

  if (description.type == jsep::SdpType::kOffer) {
    if (remote_ufrag_.empty()) {
      step.ice = std::move(*ice);
      remote_ufrag_ = ufrag;
    } else if (ufrag != remote_ufrag_) {
      // The remote restarts ICE; it takes effect with our answer.
      proposed_remote_ = std::move(*ice);
    }
    // Mids an offer of ours proposed but never set are free for the remote.
    DropUnsettledMids();
    AssociateRemoteOffer(*parsed);
    pending_remote_ = ParsedDescription{description, std::move(*parsed)};
  } else {
    // An answer (or final pranswer) to the host's offer.
    if (proposed_local_ || ufrag != remote_ufrag_) {
      step.ice = std::move(*ice);
      if (proposed_local_) {
        step.ice.restart_with = *proposed_local_;
        step.ice.restart_controlling = true;  // our offer restarted it
        local_credentials_ = *proposed_local_;
        step.ice_restarted = true;
      }
      remote_ufrag_ = ufrag;
    }
    proposed_local_.reset();
    current_remote_ = ParsedDescription{description, std::move(*parsed)};
    if (pending_local_) current_local_ = std::move(pending_local_);
    pending_local_.reset();
    pending_remote_.reset();
    RecordNegotiated(current_remote_->sdp, false, step);
    made_by_pending_.clear();
    if (current_local_) {
      step.transports.emplace(current_local_->sdp, current_remote_->sdp);
      if (pinned_fingerprint_.empty()) pinned_fingerprint_ = fingerprint->value;
    }
  }
  step.state_changed = *next != state_;
  state_ = *next;
  step.state = state_;
  if (state_ == jsep::SignalingState::kStable)
    step.raise_negotiation_needed = TakeDeferredNegotiation();
  return step;
}

Result<std::optional<ice::CandidateInit>> Negotiation::RouteRemoteCandidate(
    ice::CandidateInit candidate) {
  if (!pending_remote_ && !current_remote_)
    return Fail(Errorf("peer: a candidate before the remote description"));
  if (proposed_remote_ && !candidate.username_fragment.empty() &&
      candidate.username_fragment == proposed_remote_->remote->ufrag) {
    proposed_remote_->candidates.push_back(std::move(candidate));
    return std::optional<ice::CandidateInit>();
  }
  return std::optional<ice::CandidateInit>(std::move(candidate));
}

bool Negotiation::RequestNegotiation() {
  if (state_ == jsep::SignalingState::kStable) return true;
  negotiation_deferred_ = true;
  return false;
}

bool Negotiation::TakeDeferredNegotiation() {
  if (!negotiation_deferred_) return false;
  negotiation_deferred_ = false;
  return NeedsNegotiation();
}

bool Negotiation::NeedsNegotiation() const {
  if (!current_local_) return true;
  const auto& local = current_local_->sdp;
  if (data_wanted_ && !HasDataSection(local)) return true;
  const bool we_offered = current_local_->text.type == jsep::SdpType::kOffer;
  for (const auto& t : transceivers_) {
    const auto mid = t->mid();
    if (!mid) {
      if (!t->stopped()) return true;
      continue;
    }
    const sdp::MediaDescription* section = local.FindMedia(*mid);
    if (!section) return true;
    if (t->stopped()) {
      if (section->port != 0) return true;
      continue;
    }
    if (section->port == 0) continue;
    sdp::Direction want = t->direction();
    if (!we_offered && current_remote_) {
      if (const auto* offered = current_remote_->sdp.FindMedia(*mid))
        want = AnswerDirection(want, offered->GetDirection());
    }
    if (section->GetDirection() != want) return true;
  }
  return false;
}

}  // namespace qv::rtc::peer
