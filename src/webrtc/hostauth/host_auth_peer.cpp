#include "webrtc/hostauth/host_auth_peer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "rtc/dtls/certificate.h"
#include "webrtc/icepolicy/host_interfaces.h"
#include "webrtc/stack_channel.h"

namespace qv::webrtc::hostauth {
namespace {

std::string DigestBytes(const rtc::dtls::Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

Result<std::shared_ptr<HostAuthPeer>> HostAuthPeer::New(std::shared_ptr<HostAuthHandler> handler,
                                                        Config cfg, HostAuthEnv env) {
  if (cfg.media_generation == 0) {
    return Fail(Error::New("webrtc: zero media generation is unconfirmed authority"));
  }
  if (!handler) return Fail(Error::New("webrtc: hostauth needs a handler"));
  if (!cfg.pq) return Fail(Error::New("webrtc: a PeerConnection without the post-quantum layer"));
  if (!env.peer.make_surface) return Fail(Error::New("webrtc: no stack peer factory"));
  Clock& clock = env.peer.clock ? *env.peer.clock : RealClock();
  std::shared_ptr<HostAuthPeer> peer(new HostAuthPeer(std::move(handler), std::move(cfg), clock));
  peer->route_ = std::move(env.route);
  peer->remote_certificate_ = std::move(env.remote_certificate);

  // A certificate of its own: nothing of an earlier connection is reused.
  auto cert = rtc::dtls::Certificate::Generate();
  if (!cert) return Fail(cert.error());
  StackOptions so;
  so.clock = &clock;
  so.loop = env.peer.loop;
  so.ice_servers = peer->cfg_.ice_servers;
  so.allow_loopback = env.peer.allow_loopback;
  so.certificate = *cert;
  auto filters = icepolicy::ApplyICEInterfaceFilter();
  so.filters.interface_filter = std::move(filters.interface_filter);
  so.filters.address_filter = std::move(filters.address_filter);
  auto stack = NewRTCStack(std::move(so));
  if (!stack) return Fail(stack.error());
  peer->stack_ = std::move(*stack);

  auto pc = env.peer.make_surface(*peer->stack_, peer->MakeCallbacks());
  if (!pc) {
    peer->stack_->ClosePacer();
    return Fail(pc.error());
  }
  peer->pc_ = std::move(*pc);
  // What the viewer must see in DTLS: the certificate the stack presents.
  peer->fp_host_ = DigestBytes(peer->pc_->Certificate().FingerprintBytes());

  std::weak_ptr<HostAuthPeer> weak = peer;
  PQGateOptions go;
  go.cfg = *peer->cfg_.pq;
  go.fingerprints = [pc = std::weak_ptr(peer->pc_)]() {
    return DescriptionFingerprints(pc.lock().get());
  };
  go.teardown = [weak] {
    if (auto p = weak.lock())
      p->calls_.Post([weak] {
        if (auto q = weak.lock()) q->Close();
      });
  };
  go.remote_max_message_size = [pc = std::weak_ptr(peer->pc_)] {
    return RemoteMaxMessageSize(pc.lock().get());
  };
  peer->pq_ = PQGate::Make(clock, std::move(go));
  log::Printf("[HOSTAUTH] pre-proof peer generation=%d (no capture, no transceiver)",
              peer->cfg_.media_generation);
  return peer;
}

HostAuthPeer::HostAuthPeer(std::shared_ptr<HostAuthHandler> handler, Config cfg, Clock& clock)
    : handler_(std::move(handler)),
      cfg_(std::move(cfg)),
      clock_(clock),
      gate_(std::make_shared<SdpGate>()) {}

HostAuthPeer::~HostAuthPeer() {
  Close();
  cert_reader_.Close();
  checks_.Close();
  calls_.Close();
}

rtc::peer::Callbacks HostAuthPeer::MakeCallbacks() {
  // The stack is shared with the media peer after attach and may outlive
  // this peer: every handler holds it weakly.
  std::weak_ptr<HostAuthPeer> weak = weak_from_this();
  rtc::peer::Callbacks cb;
  cb.on_ice_candidate = [weak](const std::optional<rtc::ice::CandidateInit>& c) {
    auto self = weak.lock();
    if (!c || !self || !self->cfg_.on_ice_candidate) return;
    json::Value v = json::Value::object();
    v["candidate"] = c->candidate;
    v["sdpMid"] = c->sdp_mid;
    v["sdpMLineIndex"] = c->sdp_mline_index;
    v["usernameFragment"] = c->username_fragment;
    self->cfg_.on_ice_candidate(json::Write(v));
  };
  cb.on_ice_connection_state = [](rtc::ice::ConnectionState s) {
    log::Printf("[HOSTAUTH] ICE state: %s", rtc::ice::ConnectionStateText(s));
  };
  cb.on_connection_state = [weak](rtc::peer::PeerState s) {
    if (auto self = weak.lock()) self->OnConnectionState(s);
  };
  cb.on_data_channel = [weak](std::shared_ptr<rtc::peer::DataChannelSurface> raw) {
    auto self = weak.lock();
    auto ch = std::make_shared<StackChannel>(std::move(raw));
    if (!self) {
      (void)ch->Close();
      return;
    }
    AcceptFn accept = [weak](std::shared_ptr<DataChannel> sealed) {
      if (auto p = weak.lock()) {
        p->OnChannel(std::move(sealed));
      } else {
        (void)sealed->Close();
      }
    };
    if (self->route_) {
      self->route_(std::move(ch), std::move(accept));
    } else {
      self->pq_->Route(std::move(ch), std::move(accept));
    }
  };
  return cb;
}

void HostAuthPeer::OnConnectionState(rtc::peer::PeerState state) {
  log::Printf("[HOSTAUTH] connection state: %s", rtc::peer::PeerStateText(state));
  if (state == rtc::peer::PeerState::kConnected) {
    std::weak_ptr<HostAuthPeer> weak = weak_from_this();
    calls_.Post([weak] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<DTLSKexRecorder> recorder;
      {
        std::lock_guard lock(self->mu_);
        if (self->stack_) recorder = self->stack_->dtls_kex;
      }
      // The stack is asked with no lock of ours held.
      if (recorder) {
        LogNegotiated(recorder->Result(self->pc_->GetTransportStats().dtls_version), "hostauth");
      }
    });
  } else if (state == rtc::peer::PeerState::kFailed || state == rtc::peer::PeerState::kClosed) {
    End("closed");
  }
}

// ---- The "hostauth" channel ------------------------------------------------------------

void HostAuthPeer::OnChannel(std::shared_ptr<DataChannel> ch) {
  const std::string label = ch->Label();
  log::Printf("[HOSTAUTH] data channel label=%q", label);
  std::shared_ptr<PeerConnection> attached;
  bool take = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closed_) {
      // Closed below, outside the lock.
    } else if (attached_ && label != "hostauth") {
      attached = attached_;
    } else if (label == "hostauth" && !saw_hostauth_ && !attached_) {
      saw_hostauth_ = true;
      auth_dc_ = ch;
      take = true;
    } else {
      log::Printf("[HOSTAUTH] refused data channel label=%q: grant ends auth_offer", label);
    }
  }
  if (attached) {
    attached->AcceptSealedChannel(std::move(ch));
    return;
  }
  if (!take) {
    (void)ch->Close();
    // Ending again after the grant ended changes nothing.
    End("auth_offer");
    return;
  }
  std::weak_ptr<HostAuthPeer> weak = weak_from_this();
  ch->OnMessage([weak](bool, std::string_view bytes) {
    if (auto self = weak.lock()) self->OnMessage(bytes);
  });
  ch->OnClose([weak] {
    if (auto self = weak.lock()) self->End("closed");
  });
  ch->OnOpen([weak] {
    if (auto self = weak.lock())
      self->checks_.Post([weak] {
        if (auto p = weak.lock()) p->CrossCheck();
      });
  });
}

void HostAuthPeer::CrossCheck() {
  const std::string client = gate_->ClientFingerprint();
  // The certificate is read on a task of its own and posted to a one-slot
  // box, so a late answer never blocks anyone after the check gave up.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::vector<std::uint8_t>> der;
  };
  auto slot = std::make_shared<Slot>();
  cert_reader_.Post([slot, pc = pc_, read = remote_certificate_] {
    auto der = read ? read() : pc->GetTransportStats().remote_certificate_der;
    {
      std::lock_guard lock(slot->mu);
      slot->der = std::move(der);
    }
    slot->cv.notify_all();
  });
  std::vector<std::uint8_t> der;
  {
    std::unique_lock lock(slot->mu);
    if (!WaitFor(clock_, lock, slot->cv, stop_.get_token(), kCrossCheckBound,
                 [&] { return slot->der.has_value(); })) {
      if (stop_.stop_requested()) return;
      log::Print("[HOSTAUTH] certificate cross-check timed out: key_dtls");
      End("key_dtls");
      return;
    }
    der = std::move(*slot->der);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  if (der.empty() || client.size() != SHA256_DIGEST_LENGTH ||
      CRYPTO_memcmp(digest, client.data(), SHA256_DIGEST_LENGTH) != 0) {
    log::Print("[HOSTAUTH] certificate cross-check mismatch: key_dtls");
    End("key_dtls");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_ || closed_ || ready_) return;
    ready_ = true;
  }
  handler_->HostAuthReady(fp_host_, client);
}

void HostAuthPeer::OnMessage(std::string_view bytes) {
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ready = ready_;
  }
  if (bytes.size() > kMaxHostAuthMessage) {
    End("auth_offer");
    return;
  }
  if (!ready) {
    log::Print("[HOSTAUTH] message before the cross-check dropped");
    return;
  }
  handler_->HostAuthMessage(std::string(bytes));
}

Result<void> HostAuthPeer::SendHostAuth(std::string_view bytes) {
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard lock(mu_);
    if (!ended_ && !closed_) dc = auth_dc_;
  }
  if (!dc) return Fail(Error::New("webrtc: hostauth channel unavailable"));
  return dc->SendText(bytes);
}

// ---- Grant ------------------------------------------------------------------------------

void HostAuthPeer::End(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || closed_) return;
    ended_ = true;
  }
  calls_.Post([h = handler_, reason = std::move(reason)] { h->HostAuthEnded(reason); });
}

Result<void> HostAuthPeer::ApplyGated(std::string_view type, std::string_view sdp,
                                      const std::function<Result<void>()>& apply) {
  auto ok = gate_->Apply(type, sdp, apply);
  if (!ok) {
    if (const auto* refusal = AsGateError(ok.error())) {
      log::Printf("[HOSTAUTH] offer refused: %s (%s)", refusal->reason, refusal->detail);
      End(refusal->reason);
    }
  }
  return ok;
}

bool HostAuthPeer::MarkVerified() {
  {
    std::lock_guard lock(mu_);
    verified_ = ready_ && !ended_ && !closed_;
    if (!verified_) return false;
  }
  gate_->MarkVerified();
  return true;
}

Result<std::shared_ptr<PeerConnection>> HostAuthPeer::AttachSession(Config cfg, PeerEnv env) {
  std::lock_guard serial(attach_mu_);
  {
    std::lock_guard lock(mu_);
    if (!verified_ || ended_ || closed_ || attached_ || !stack_) {
      return Fail(Error::New("webrtc: AttachSession before ok"));
    }
  }
  const std::optional<icepolicy::PathPolicy> given = cfg.path_policy;
  std::weak_ptr<HostAuthPeer> weak = weak_from_this();
  AttachedConnection conn;
  {
    std::lock_guard lock(mu_);
    conn.stack = std::move(*stack_);
    stack_.reset();
  }
  conn.pc = pc_;
  conn.gate = pq_;
  conn.apply_remote = [weak, gate = gate_](std::string_view type, std::string_view sdp,
                                           const std::function<Result<void>()>& apply) {
    if (auto self = weak.lock()) return self->ApplyGated(type, sdp, apply);
    // The grant's peer is gone: the gate still holds the pin.
    return gate->Apply(type, sdp, apply);
  };
  auto media = PeerConnection::Attach(std::move(cfg), std::move(env), conn);
  if (!media) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        stack_ = std::move(conn.stack);
        return Fail(media.error());
      }
    }
    // Closed meanwhile: the close found no stack to stop.
    conn.stack.ClosePacer();
    return Fail(media.error());
  }
  std::shared_ptr<PeerConnection> peer = std::move(*media);
  std::optional<icepolicy::PathPolicy> kept;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closed_) {
      gone = true;
    } else {
      attached_ = peer;
      kept = std::exchange(path_policy_, std::nullopt);
    }
  }
  if (gone) {
    peer->Close();
    return Fail(Error::New("webrtc: grant ended during AttachSession"));
  }
  if (kept && (!given || given->version < kept->version)) peer->SetPathPolicy(*kept);
  log::Print("[HOSTAUTH] session attached; waiting for the re-offer");
  return peer;
}

std::shared_ptr<PeerConnection> HostAuthPeer::Attached() const {
  std::lock_guard lock(mu_);
  return attached_;
}

bool HostAuthPeer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void HostAuthPeer::Close() {
  std::shared_ptr<PeerConnection> attached;
  std::optional<RTCStack> stack;
  bool ended_before = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ended_before = std::exchange(ended_, true);
    attached = std::move(attached_);
    stack = std::move(stack_);
    stack_.reset();
  }
  stop_.request_stop();
  // A check holds the peer while it runs: without this wait the peer could
  // outlive its owner's last reference on the check's thread, with the clock
  // and surfaces it was given already gone.
  if (!checks_.IsCurrent()) checks_.Close();
  if (pq_) pq_->Close();
  if (attached) {
    attached->Close();
  } else if (stack) {
    stack->ClosePacer();
    if (pc_)
      CloseStackBounded(
          clock_, [pc = pc_] { pc->Close(); }, "pre-proof peer");
  }
  if (!ended_before) {
    calls_.Post([h = handler_] { h->HostAuthEnded("closed"); });
  }
}

// ---- Signaling surface -----------------------------------------------------------------

Result<std::string> HostAuthPeer::HandleOffer(std::string_view offer_json) {
  if (auto media = Attached()) return media->HandleOffer(offer_json);
  auto offer = DecodeDescription(offer_json);
  if (!offer) return Fail(offer.error());
  if (Closed()) return Fail(Error::New("webrtc: peer closed"));
  if (auto ok = ApplyGated(rtc::jsep::ToString(offer->type), offer->sdp,
                           [&] { return pc_->SetRemoteDescription(*offer); });
      !ok) {
    return Fail(ok.error());
  }
  auto answer = pc_->CreateAnswer();
  if (!answer) return Fail(Errorf("failed to create answer: %w", answer.error()));
  if (auto ok = pc_->SetLocalDescription(*answer); !ok) {
    return Fail(Errorf("failed to set local description: %w", ok.error()));
  }
  return EncodeDescription(*answer);
}

Result<void> HostAuthPeer::HandleAnswer(std::string_view answer_json) {
  if (auto media = Attached()) return media->HandleAnswer(answer_json);
  End("auth_offer");
  return Fail(MakeGateError("auth_offer", "answer before ok"));
}

Result<std::string> HostAuthPeer::CreateOffer() {
  if (auto media = Attached()) return media->CreateOffer();
  return Fail(Error::New("webrtc: no host offer before ok"));
}

Result<std::string> HostAuthPeer::GetPendingLocalOffer() {
  if (auto media = Attached()) return media->GetPendingLocalOffer();
  return std::string();
}

Result<void> HostAuthPeer::AddICECandidate(std::string_view candidate_json) {
  if (auto media = Attached()) return media->AddICECandidate(candidate_json);
  auto c = DecodeCandidate(candidate_json);
  if (!c) return Fail(c.error());
  return pc_->AddIceCandidate(*c);
}

std::optional<diagnostics::RemoteCandidateDiagnostic> HostAuthPeer::DescribeRemoteCandidate(
    std::string_view line) const {
  if (auto media = Attached()) return media->DescribeRemoteCandidate(line);
  auto d = diagnostics::ParseRemoteCandidateDiagnostic(line);
  if (!d) return d;
  d->generation = cfg_.media_generation;
  d->attempt_id = cfg_.attempt_id;
  d->ufrag_match = "unknown";
  return d;
}

void HostAuthPeer::TriggerIceRestart(std::string reason) {
  if (auto media = Attached()) media->TriggerIceRestart(std::move(reason));
}

void HostAuthPeer::SetPathPolicy(const icepolicy::PathPolicy& policy) {
  std::shared_ptr<PeerConnection> media;
  {
    std::lock_guard lock(mu_);
    media = attached_;
    if (!media && (!path_policy_ || policy.version >= path_policy_->version)) {
      path_policy_ = policy;
    }
  }
  if (media) media->SetPathPolicy(policy);
}

}  // namespace qv::webrtc::hostauth
