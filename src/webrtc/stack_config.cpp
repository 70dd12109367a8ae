#include "webrtc/stack_config.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "rtc/pacing/pacer_choice.h"
#include "rtc/pacing/retransmission_budget.h"
#include "webrtc/pq_gate.h"

namespace qv::webrtc {

using rtc::peer::CodecParameters;
using rtc::peer::MediaKind;
using rtc::sdp::Feedback;

namespace {

std::vector<Feedback> VideoFeedback() {
  return {{"goog-remb", std::nullopt},
          {"ccm", "fir"},
          {"nack", std::nullopt},
          {"nack", "pli"},
          {"transport-cc", std::nullopt}};
}

CodecParameters Video(std::string mime, std::uint8_t pt, std::string fmtp) {
  return {.mime_type = std::move(mime),
          .clock_rate = 90000,
          .channels = 0,
          .fmtp = std::move(fmtp),
          .feedback = VideoFeedback(),
          .payload_type = pt};
}

}  // namespace

std::vector<CodecParameters> SupportedVideoCodecs() {
  return {
      Video("video/AV1", 41, "profile=0"),
      Video("video/H265", 45, "level-id=150;profile-id=1;tier-flag=0;tx-mode=SRST"),
      Video("video/H265", 47, "level-id=153;profile-id=2;tier-flag=0;tx-mode=SRST"),
      Video("video/H265", 49, "level-id=180;profile-id=1;tier-flag=0;tx-mode=SRST"),
      Video("video/H264", 119,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f"),
      Video("video/H264", 117,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"),
      Video("video/H264", 109,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      Video("video/H264", 103,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"),
      Video("video/VP8", 96, ""),
  };
}

CodecParameters OpusCodec() {
  return {.mime_type = "audio/opus",
          .clock_rate = 48000,
          .channels = 2,
          .fmtp = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1",
          .feedback = {{"transport-cc", std::nullopt}},
          .payload_type = 111};
}

Result<void> RegisterCodecsWithHighProfile(rtc::peer::MediaEngine& engine) {
  for (auto& row : SupportedVideoCodecs()) {
    if (auto ok = engine.RegisterCodec(std::move(row), MediaKind::kVideo); !ok) return ok;
  }
  return engine.RegisterCodec(OpusCodec(), MediaKind::kAudio);
}

std::vector<rtc::ice::IceServer> IceServersFromConfig(const std::vector<ICEServerConfig>& servers) {
  std::vector<rtc::ice::IceServer> out;
  if (servers.empty()) {
    log::Print("[ICE] No backend ICE servers configured; not adding implicit STUN");
    return out;
  }
  for (const auto& s : servers) {
    rtc::ice::IceServer server{.urls = s.urls, .username = {}, .credential = {}};
    if (!s.username.empty()) {
      server.username = s.username;
      server.credential = s.credential;
    }
    log::Printf("[ICE] Added server: %v (username: %s)", s.urls, s.username);
    out.push_back(std::move(server));
  }
  return out;
}

rtc::ice::Settings IceSettings(std::vector<rtc::ice::IceServer> servers, ICEFilters filters) {
  rtc::ice::Settings s;
  s.ice_servers = std::move(servers);
  s.disconnected_timeout = std::chrono::seconds(5);
  s.failed_timeout = std::chrono::seconds(10);
  s.keepalive_interval = std::chrono::seconds(2);
  s.renomination = true;
  s.allow_loopback = false;
  s.interface_filter = std::move(filters.interface_filter);
  s.address_filter = std::move(filters.address_filter);
  return s;
}

// ---- DTLS -------------------------------------------------------------------

std::vector<std::string> OfferedDTLSGroups() { return {"X25519", "P-256", "P-384"}; }

std::string_view GroupName(std::uint16_t code) {
  switch (code) {
    case 0x11EC:
      return "X25519MLKEM768";
    case 0x001D:
      return "X25519";
    case 0x0017:
      return "P-256";
    case 0x0018:
      return "P-384";
    case 0x0019:
      return "P-521";
    default:
      return "";
  }
}

std::string DTLSKex::String() const {
  return Sprintf("version=%s group=%s pq=%t hrr=%t client_hellos=%d", version,
                 group.empty() ? std::string("unknown") : group, post_quantum, hello_retry,
                 client_hellos);
}

namespace {

// The key_share groups of a ClientHello (with its DTLS handshake header);
// empty when the message ends early or has no key_share.
std::vector<std::uint16_t> KeyShareGroups(std::span<const std::uint8_t> m) {
  std::vector<std::uint16_t> groups;
  std::size_t p = 12;  // handshake header
  auto need = [&](std::size_t n) { return p + n <= m.size(); };
  auto u8 = [&] { return m[p++]; };
  auto u16 = [&] {
    std::uint16_t v = static_cast<std::uint16_t>(m[p] << 8 | m[p + 1]);
    p += 2;
    return v;
  };
  if (!need(2 + 32 + 1)) return groups;
  p += 2 + 32;
  std::size_t n = u8();  // session id
  if (!need(n + 1)) return groups;
  p += n;
  n = u8();  // cookie
  if (!need(n + 2)) return groups;
  p += n;
  n = u16();  // cipher suites
  if (!need(n + 1)) return groups;
  p += n;
  n = u8();  // compression methods
  if (!need(n + 2)) return groups;
  p += n;
  std::size_t ext_end = p + 2 + u16();
  ext_end = std::min(ext_end, m.size());
  while (p + 4 <= ext_end) {
    const std::uint16_t type = u16();
    const std::size_t len = u16();
    if (p + len > ext_end) break;
    if (type == 51) {
      std::size_t q = p + 2;  // skip the list length
      const std::size_t end = p + len;
      while (q + 4 <= end) {
        const auto group = static_cast<std::uint16_t>(m[q] << 8 | m[q + 1]);
        const std::size_t klen = static_cast<std::size_t>(m[q + 2] << 8 | m[q + 3]);
        if (end - q < klen + 4) break;
        groups.push_back(group);
        q += 4 + klen;
      }
    }
    p += len;
  }
  return groups;
}

}  // namespace

void DTLSKexRecorder::OnClientHello(std::span<const std::uint8_t> hello) {
  if (hello.size() < 12 || hello[0] != 1) return;
  const int seq = hello[4] << 8 | hello[5];
  auto shares = KeyShareGroups(hello);
  std::lock_guard lock(mu_);
  // A retransmitted hello repeats its message_seq: it is the same hello.
  if (seq != last_seq_) {
    ++client_hellos_;
    last_seq_ = seq;
  }
  last_shares_ = std::move(shares);
}

DTLSKex DTLSKexRecorder::Result(std::string_view stack_version) const {
  DTLSKex k;
  if (stack_version == "FEFC") {
    k.version = "1.3";
  } else if (stack_version == "FEFD") {
    k.version = "1.2";
  } else {
    k.version = std::string(stack_version);
  }
  std::lock_guard lock(mu_);
  k.client_hellos = client_hellos_;
  k.hello_retry = client_hellos_ > 1;
  if (k.version == "1.3" && last_shares_.size() == 1) {
    k.group = std::string(GroupName(last_shares_[0]));
    if (k.group.empty()) k.group = Sprintf("0x%04x", last_shares_[0]);
    k.post_quantum = last_shares_[0] == 0x11EC;
  }
  return k;
}

DTLSKex LogNegotiated(const DTLSKex& kex, std::string_view label) {
  log::Printf("[DTLS] negotiated (%s): %s", label, kex.String());
  return kex;
}

qv::Result<std::string> WithDTLSKex(std::string_view capabilities, const DTLSKex& kex) {
  if (kex.version != "1.2" && kex.version != "1.3") return std::string(capabilities);
  auto v = json::Parse(capabilities);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::New("capabilities: not a JSON object"));
  (*v)["dtls_version"] = kex.version;
  json::PutIfNotEmpty(*v, "dtls_group", kex.group);
  return json::Write(*v);
}

// ---- Pacing -------------------------------------------------------------------

struct RTCStack::Shared {
  mutable std::mutex mu;
  std::shared_ptr<rtc::pacing::PacerWrapper> pacer;  // guarded by mu
  std::atomic<rtc::cc::BandwidthEstimator*> bwe{nullptr};
};

std::shared_ptr<rtc::pacing::PacerWrapper> RTCStack::Pacer() const {
  std::lock_guard lock(shared->mu);
  return shared->pacer;
}

void RTCStack::ClosePacer() const {
  if (auto p = Pacer()) p->Close();
}

rtc::cc::BandwidthEstimator* RTCStack::Estimator() const { return shared->bwe.load(); }

namespace {

// What the chain owns of the pacer: the stage closes it, the stack record
// keeps reading its rates and queue age.
class PacerHandle final : public rtc::media::PacedSender {
 public:
  explicit PacerHandle(std::shared_ptr<rtc::pacing::PacerWrapper> p) : p_(std::move(p)) {}
  void SetPacingRate(std::int64_t bps) override { p_->SetPacingRate(bps); }
  void CreateProbeCluster(const rtc::cc::ProbeCluster& cluster) override {
    p_->CreateProbeCluster(cluster);
  }
  Result<void> Enqueue(std::vector<std::uint8_t> packet) override {
    return p_->Enqueue(std::move(packet));
  }
  void Close() override { p_->Close(); }

 private:
  std::shared_ptr<rtc::pacing::PacerWrapper> p_;
};

}  // namespace

qv::Result<RTCStack> NewRTCStack(StackOptions opts) {
  Clock& clock = opts.clock ? *opts.clock : RealClock();
  RTCStack st;
  st.shared = std::make_shared<RTCStack::Shared>();
  auto servers = IceServersFromConfig(opts.ice_servers);
  if (auto ok = RegisterCodecsWithHighProfile(st.config.media_engine); !ok) {
    return Fail(ok.error());
  }
  st.config.ice = IceSettings(std::move(servers), std::move(opts.filters));
  st.config.ice.allow_loopback = opts.allow_loopback;
  st.config.loop = std::move(opts.loop);
  st.config.certificate = std::move(opts.certificate);
  st.config.clock = &clock;

  st.config.dtls_groups = OfferedDTLSGroups();
  // The viewer's stack refuses to send a message over what we advertise,
  // so advertise what its largest sealed record needs.
  st.config.max_message_size = kSealedMessageMax;
  st.dtls_kex = std::make_shared<DTLSKexRecorder>();
  st.config.client_hello_hook = [rec = st.dtls_kex](std::span<const std::uint8_t> hello) {
    rec->OnClientHello(hello);
  };

  st.pacer_encoder_target = std::make_shared<std::atomic<std::int64_t>>(0);
  st.pacer_manual_target = std::make_shared<std::atomic<std::int64_t>>(0);
  st.twcc = std::make_shared<rtc::pacing::TwccDiagnostics>(clock);
  auto shared = st.shared;

  // The first registered stage sits next to the transport: the TWCC tap,
  // which must see packets as they leave with the numbers they carry; the
  // NACK responder's departure stage; congestion control with the program's
  // pacer (packets leave it re-stamped with the transport-wide number, in
  // send order); last the NACK responder, whose resends are paced like any
  // packet and budgeted at the target the estimator reports: the pacer's
  // effective rate.
  rtc::media::InterceptorRegistry reg;
  reg.Add(rtc::pacing::TwccTapInterceptor(st.twcc));
  rtc::media::NackInterceptors nack = rtc::media::NackResponderInterceptors(
      {.history = {}, .max_burst = 64, .max_ssrcs = 16, .budget = {}});
  // Between the pacer and the tap: the responder learns when each packet
  // left the queue, which is where a packet's age in its history starts.
  reg.Add(std::move(nack.departures));
  const rtc::pacing::PacerChoice& choice = rtc::pacing::ProcessPacerChoice();
  st.config.estimator_factory =
      [shared, enc = st.pacer_encoder_target, man = st.pacer_manual_target, twcc = st.twcc,
       choice](const rtc::media::CongestionContext& context) -> Result<rtc::media::Congestion> {
    if (!context.clock) return Fail(Error::New("no clock"));
    auto wrapper = std::make_shared<rtc::pacing::PacerWrapper>(
        rtc::pacing::PacerWrapperOptions{.clock = context.clock,
                                         .initial_bps = kInitialPacerBps,
                                         .encoder_target = enc,
                                         .manual_target = man,
                                         .leaky_bucket = choice.leaky_bucket,
                                         .rtx_priority = choice.rtx_priority,
                                         .log = {}},
        context.output);
    wrapper->SetTransportCcSource(
        [twcc](std::uint32_t ssrc) { return twcc->TransportCcExtensionId(ssrc); });
    wrapper->SetAudioStreamSource([twcc](std::uint32_t ssrc) { return twcc->IsAudioStream(ssrc); });
    wrapper->Start();
    rtc::media::Congestion out;
    out.pacer = std::make_unique<PacerHandle>(wrapper);
    auto estimator = rtc::cc::SendSideEstimator::Create(
        *context.clock, *out.pacer,
        {.start_bps = kInitialPacerBps, .min_bps = 500'000, .max_bps = 100'000'000});
    if (!estimator) return Fail(estimator.error());
    out.estimator = std::make_unique<rtc::pacing::RetransmissionBudgetEstimator>(
        std::move(*estimator),
        [w = std::weak_ptr<rtc::pacing::PacerWrapper>(wrapper)]() -> std::int64_t {
          auto p = w.lock();
          return p ? p->EffectiveBitrate() : 0;
        });
    {
      std::lock_guard lock(shared->mu);
      shared->pacer = std::move(wrapper);
    }
    return out;
  };
  reg.Add(rtc::media::CongestionControlInterceptor());
  log::Print("[GCC] Congestion control interceptor added");
  reg.Add(std::move(nack.responder));
  st.config.interceptors = std::move(reg);
  st.config.on_estimator = [shared](rtc::cc::BandwidthEstimator& e) {
    shared->bwe.store(&e);
    log::Print("[GCC] Bandwidth estimator attached to peer connection");
  };
  return st;
}

// ---- Bounded close -------------------------------------------------------------

bool CloseStackBounded(Clock& clock, std::function<void()> close, std::string_view label) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool gave_up = false;
  };
  auto st = std::make_shared<State>();
  const auto start = clock.Monotonic();
  std::thread([st, &clock, start, close = std::move(close), label = std::string(label)] {
    close();
    bool gave_up;
    {
      std::lock_guard lock(st->mu);
      st->done = true;
      gave_up = st->gave_up;
    }
    st->cv.notify_all();
    if (gave_up) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          clock.Monotonic() - start + std::chrono::microseconds(500));
      log::Printf("[PEER] %s background close finished after %dms", label, ms.count());
    }
  }).detach();
  std::unique_lock lock(st->mu);
  if (WaitFor(clock, lock, st->cv, {}, kStackCloseBound, [&] { return st->done; })) return true;
  st->gave_up = true;
  log::Printf(
      "[PEER] %s close still running after %v (ICE gathering teardown); continuing in background",
      label, std::chrono::nanoseconds(kStackCloseBound));
  return false;
}

}  // namespace qv::webrtc
