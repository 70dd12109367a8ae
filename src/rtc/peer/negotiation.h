// The offer/answer core of a peer connection (JSEP, RFC 8829): the signaling
// state, the current and pending descriptions, which transceiver owns which
// mid, ICE credentials across restarts, and negotiation-needed. It holds no
// thread, no lock, no clock and no transport: each call takes a description
// and returns what the shell must now do to ICE, the senders and the
// transports, so every rule is tested with tables.
//
// Not thread-safe: the peer connection calls it under its own lock.
//
// Nothing a description starts takes effect before the description that
// settles it: an ICE restart (offered by either side) reaches the agent with
// the answer, and a mid exists only while a description in effect carries it,
// so a rollback undoes everything the rolled-back offer began.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "rtc/ice/agent.h"
#include "rtc/jsep/signaling_state.h"
#include "rtc/peer/local_description.h"
#include "rtc/peer/peer_surface.h"
#include "rtc/peer/rtp_sender.h"
#include "rtc/peer/transceiver.h"
#include "rtc/rtp/extension_map.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {

struct ParsedDescription {
  Description text;
  sdp::SessionDescription sdp;
};

// What the shell must do to the ICE agent, in this order.
struct IcePlan {
  // Restart the agent with these local credentials (the ones the settled
  // description carries).
  std::optional<ice::Credentials> restart_with;
  // With restart_with: the role of the new generation. The side whose offer
  // restarted ICE controls it, as browsers take it.
  bool restart_controlling = false;
  // The remote's credentials when they are new.
  std::optional<ice::Credentials> remote;
  std::vector<ice::CandidateInit> candidates;
  bool end_of_candidates = false;
};

// What the shell must do after a description was set.
struct NegotiationStep {
  jsep::SignalingState state = jsep::SignalingState::kStable;
  bool state_changed = false;
  IcePlan ice;
  std::vector<std::pair<std::shared_ptr<RtpSender>, SenderNegotiation>> senders;
  // The transport-wide header extensions of the bundle, when a sending
  // section names them.
  std::optional<rtp::ExtensionMap> plane_extensions;
  // Both descriptions of the settled negotiation, for the transports.
  std::optional<std::pair<sdp::SessionDescription, sdp::SessionDescription>>
      transports;  // local, remote
  bool start_gathering = false;
  // Negotiation-needed raised while not stable, still needed now.
  bool raise_negotiation_needed = false;
  bool ice_restarted = false;
};

class Negotiation {
 public:
  struct Identity {
    std::string session_id;
    std::string cname;
    std::string fingerprint;             // sha-256 of the host's certificate
    ice::Credentials credentials;        // the agent's first ones
    uint64_t max_message_size = 262144;  // advertised in every data section
  };
  // Makes a transceiver (the shell gives it its sender and SSRC).
  using TransceiverFactory =
      std::function<std::shared_ptr<Transceiver>(MediaKind kind, TransceiverInit init)>;
  // New ICE credentials for a restart.
  using CredentialSource = std::function<ice::Credentials()>;

  Negotiation(Identity identity, TransceiverFactory make_transceiver,
              CredentialSource new_credentials);

  jsep::SignalingState state() const { return state_; }
  const std::optional<ParsedDescription>& current_local() const { return current_local_; }
  const std::optional<ParsedDescription>& current_remote() const { return current_remote_; }
  const std::optional<ParsedDescription>& pending_local() const { return pending_local_; }
  const std::optional<ParsedDescription>& pending_remote() const { return pending_remote_; }
  std::optional<Description> LocalDescription() const;
  std::optional<Description> RemoteDescription() const;
  // The mid and m-line index local candidates are stamped with.
  const std::string& bundle_mid() const { return bundle_mid_; }
  int bundle_index() const { return bundle_index_; }
  // The credentials the agent uses now.
  const ice::Credentials& local_credentials() const { return local_credentials_; }

  const std::vector<std::shared_ptr<Transceiver>>& transceivers() const { return transceivers_; }
  std::shared_ptr<Transceiver> AddTransceiver(MediaKind kind, TransceiverInit init);
  void WantData() { data_wanted_ = true; }
  bool data_wanted() const { return data_wanted_; }

  // `dtls_client`: the role of a DTLS transport that already exists.
  Result<Description> CreateAnswer(std::optional<bool> dtls_client);
  Result<Description> CreateOffer(OfferOptions options);
  Result<NegotiationStep> SetLocal(const Description& description);
  Result<NegotiationStep> SetRemote(const Description& description);

  // A trickled remote candidate: nullopt when it belongs to an ICE restart
  // not settled yet (kept, and handed over with the answer), else the
  // candidate to add now.
  Result<std::optional<ice::CandidateInit>> RouteRemoteCandidate(ice::CandidateInit candidate);

  // Something changed that needs an offer: true to raise negotiation-needed
  // now; false when not stable (remembered, and raised on the return to
  // stable if still needed).
  bool RequestNegotiation();
  // Whether the descriptions in effect miss anything the host wants (a new
  // or stopped transceiver, a changed direction, a wanted data section).
  bool NeedsNegotiation() const;

 private:
  // After a return to stable: the remembered request, if still needed.
  bool TakeDeferredNegotiation();
  // A rollback from either side withdraws the pending offer, whoever made
  // it: the state returns to stable with nothing pending.
  void DiscardPending();
  // A mid exists only while a description in effect carries it.
  void DropUnsettledMids();
  void AssociateRemoteOffer(const sdp::SessionDescription& offer);
  std::vector<LocalMedia> OfferMedia();
  void RecordNegotiated(const sdp::SessionDescription& answer, bool we_answered,
                        NegotiationStep& step);
  LocalParameters Params(sdp::SetupRole setup, const ice::Credentials& credentials);
  // The ICE part of a remote description; changes nothing.
  Result<IcePlan> RemoteIce(const sdp::SessionDescription& remote) const;

  const Identity identity_;
  const TransceiverFactory make_transceiver_;
  const CredentialSource new_credentials_;

  jsep::SignalingState state_ = jsep::SignalingState::kStable;
  std::optional<ParsedDescription> current_local_, current_remote_;
  std::optional<ParsedDescription> pending_local_, pending_remote_;
  uint64_t session_version_ = 1;
  std::string pinned_fingerprint_;
  std::string bundle_mid_ = "0";
  int bundle_index_ = 0;
  bool data_wanted_ = false;
  bool negotiation_deferred_ = false;
  bool gathering_started_ = false;

  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  // Made for sections of the pending remote offer; removed by its rollback.
  std::vector<std::shared_ptr<Transceiver>> made_by_pending_;

  // ICE: the agent's credentials, the remote's applied ones, and those a
  // pending description proposes (local: our restart offer or answer;
  // remote: the remote's restart offer with its candidates).
  ice::Credentials local_credentials_;
  std::string remote_ufrag_;
  std::optional<ice::Credentials> proposed_local_;
  std::optional<IcePlan> proposed_remote_;
};

}  // namespace qv::rtc::peer
