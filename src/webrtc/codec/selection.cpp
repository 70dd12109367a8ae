#include "webrtc/codec/selection.h"

#include <mutex>
#include <set>

#include "core/format.h"
#include "core/log.h"
#include "video/contracts/errors.h"
#include "video/factory/av1_gate.h"
#include "video/policy/session_policy.h"
#include "webrtc/codec/dimensions.h"
#include "webrtc/codec/h264_guard.h"

namespace qv::webrtc {
namespace {

using rtc::peer::EqualFold;

constexpr std::string_view kPreference[] = {"AV1", "H265", "H264", "VP8"};

Clock& SelectionClock(const SelectionEnv& env) { return env.clock ? *env.clock : RealClock(); }
bool AV1Available(const SelectionEnv& env) {
  return env.av1_available ? env.av1_available() : video::AV1EncoderAvailable();
}
bool AV1Enabled(const SelectionEnv& env) {
  return env.av1_enabled ? env.av1_enabled() : video::AV1ProductEnabled();
}

void LogAV1NotAttemptedOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::Print(
        "[CODEC] AV1 not attempted: this platform has no AV1 encoder (VideoToolbox lists none)");
  });
}

std::string Join(const std::vector<std::string>& parts) { return JoinReasons(parts); }

std::string MimeOf(std::string_view codec) { return "video/" + std::string(codec); }

std::string ProfileOf(const video::Encoder& e) {
  auto* p = dynamic_cast<const video::ProfileReporter*>(&e);
  return p != nullptr ? p->GetProfile() : std::string();
}

int LevelFps(const SelectionRequest& r) { return r.level_fps >= 1 ? r.level_fps : r.config.fps; }

std::vector<Geometry> GeometryList(const SelectionRequest& r) {
  std::vector<Geometry> out{{r.config.width, r.config.height}};
  out.insert(out.end(), r.warm.begin(), r.warm.end());
  return out;
}

Error NoCommonCodec(const SelectionRequest& r, const std::vector<std::string>& reasons) {
  std::string text = "offered " + SummarizeOfferedCodecs(r.offered);
  if (!reasons.empty()) text += "; " + Join(reasons);
  return Errorf("no mutually supported video codec (%s)", text);
}

// A started encoder under its construction trace; the trace ends with the
// start's error here, or with the caller's verdict later.
struct Started {
  std::unique_ptr<EncoderConstructionTrace> trace;
  video::EncoderResult result;
};

Started StartTraced(const SelectionEnv& env, const SelectionRequest& r, std::string_view codec,
                    const video::EncoderConfig& config, std::optional<TraceRecipe> recipe = {}) {
  auto trace = std::make_unique<EncoderConstructionTrace>(SelectionClock(env), "primary_initial",
                                                          std::string(codec), recipe, config);
  auto result = r.factory(codec, config);
  if (!result) {
    trace->End(nullptr, result.error());
  } else if (!*result) {
    trace->End(nullptr, std::nullopt);
    result = Fail(Errorf("%s encoder returned no encoder", codec));
  }
  return {std::move(trace), std::move(result)};
}

void CloseWithTrace(Started& s, std::unique_ptr<video::Encoder> encoder, const Error& err) {
  s.trace->End(encoder.get(), err);
  encoder->Close();
}

// One of AV1 and H.265: start, check the MIME type, match a candidate.
std::optional<SelectedVideoCodec> TryHardwareCodec(const SelectionEnv& env,
                                                   const SelectionRequest& r,
                                                   std::string_view codec,
                                                   const std::vector<OfferedCodecCandidate>& cands,
                                                   std::vector<std::string>& reasons) {
  video::EncoderConfig config = r.config;
  config.fps = LevelFps(r);
  Started s = StartTraced(env, r, codec, config);
  if (!s.result) {
    reasons.push_back(Sprintf("%s encoder unavailable", codec));
    return std::nullopt;
  }
  std::unique_ptr<video::Encoder> encoder = std::move(*s.result);
  if (!EqualFold(encoder->GetMimeType(), MimeOf(codec))) {
    Error err = Errorf("%s encoder reported mime %s", codec, encoder->GetMimeType());
    CloseWithTrace(s, std::move(encoder), err);
    reasons.push_back(err.Text());
    return std::nullopt;
  }
  const std::string profile = ProfileOf(*encoder);
  const auto geometries = GeometryList(r);
  for (const auto& c : cands) {
    if (!EncoderCanProduce(codec, profile, c.remote)) continue;
    if (codec == "H265") {
      auto verdict = H265OfferServesGeometries(c.remote.fmtp, geometries, LevelFps(r));
      if (!verdict.serves) {
        reasons.push_back(Sprintf("H265 PT %d: %s", c.remote.payload_type, verdict.why));
        continue;
      }
    }
    s.trace->End(encoder.get(), std::nullopt);
    return SelectedVideoCodec{std::string(codec), std::move(encoder), c.Params(), std::nullopt,
                              std::nullopt};
  }
  Error err = codec == "H265"
                  ? Errorf(
                        "H265 encoder profile %q has no offered level that serves the current "
                        "geometry",
                        profile)
                  : Errorf("AV1 encoder profile %q does not match the offered profile", profile);
  CloseWithTrace(s, std::move(encoder), err);
  reasons.push_back(err.Text());
  return std::nullopt;
}

std::optional<SelectedVideoCodec> TryH264(const Context& ctx, const SelectionEnv& env,
                                          const SelectionRequest& r,
                                          const video::H264SessionSnapshot& snapshot,
                                          std::vector<std::string>& reasons) {
  const int fps = LevelFps(r);
  const auto geometries = GeometryList(r);
  for (const auto& cand : H264OfferedRecipes(r.offered, r.registered)) {
    const int pt = cand.remote.payload_type;
    auto cap = ParseH264ReceiverCapability(cand.remote.fmtp);
    if (!cap) {
      reasons.push_back(Sprintf("H264 PT %d fmtp: %v", pt, cap.error()));
      continue;
    }
    if (!cap->unsupported_extensions.empty()) {
      reasons.push_back(
          Sprintf("H264 PT %d offers unsupported extensions %v", pt, cap->unsupported_extensions));
      continue;
    }
    auto recipes = RecipesForCapability(r.config.h264_profile.name(), geometries, fps, *cap);
    if (recipes.empty()) {
      reasons.push_back(
          Sprintf("H264 PT %d sub-profile %s receiver level %s%s cannot serve %v at "
                  "%d fps",
                  pt, cap->sub_profile, cap->receiver_max_level,
                  cap->receiver_max_level_assumed ? " (assumed)" : "", geometries, fps));
      continue;
    }
    for (auto recipe : recipes) {
      video::EncoderConfig copy = r.config;
      copy.fps = fps;
      copy.h264_profile = video::H264Profile(recipe.profile);
      const auto fitted = platform::FitH264BitrateToLevel(recipe.level_idc, cap->receiver_max_level,
                                                          recipe.profile, r.config.bitrate);
      copy.h264_level = fitted.level_idc;
      recipe.level_idc = fitted.level_idc;
      copy.bitrate = fitted.bitrate;
      Started s = StartTraced(env, r, "H264", copy, TraceRecipe{recipe.idc, recipe.constraints});
      if (!s.result) {
        if (Is(s.result.error(), video::ErrHardwareH264Unavailable())) {
          log::Printf("[CODEC] H.264 hardware unavailable (%s); using VP8",
                      H264HardwareFailureDetail(s.result.error()));
          reasons.push_back("H264 hardware unavailable");
          return std::nullopt;
        }
        reasons.push_back("H264 encoder unavailable");
        break;  // next candidate
      }
      std::unique_ptr<video::Encoder> encoder = std::move(*s.result);
      if (!EqualFold(encoder->GetMimeType(), "video/H264")) {
        Error err = Errorf("H264 encoder reported mime %s", encoder->GetMimeType());
        CloseWithTrace(s, std::move(encoder), err);
        reasons.push_back(err.Text());
        break;
      }
      auto sps = PrepareCandidate(ctx, *encoder, *cap, copy);
      if (!sps) {
        reasons.push_back(Sprintf("H264 PT %d recipe %s: %v", pt, recipe.sub_profile, sps.error()));
        CloseWithTrace(s, std::move(encoder), sps.error());
        continue;
      }
      if (!H264PolicyCurrent(r.config.h264_policy, snapshot.revision, snapshot.software_only)) {
        Error err = Error::New("session policy changed during preparation");
        reasons.push_back(Sprintf("H264 PT %d recipe %s: %v", pt, recipe.sub_profile, err));
        CloseWithTrace(s, std::move(encoder), err);
        continue;
      }
      const std::string warm = CheckWarmGeometryAdmission(*sps, r.warm, fps, *cap);
      if (!warm.empty()) {
        reasons.push_back(Sprintf("H264 PT %d recipe %s: %s", pt, recipe.sub_profile, warm));
        CloseWithTrace(s, std::move(encoder), Error::New(warm));
        continue;
      }
      log::Printf("[CODEC] H.264 PT %d offered level %s, receiver ceiling %s%s, chosen level %s",
                  pt, cap->level, cap->receiver_max_level,
                  cap->receiver_max_level_assumed ? " (assumed: level-asymmetry-allowed=1)" : "",
                  platform::H264Level{recipe.level_idc, false});
      s.trace->End(encoder.get(), std::nullopt);
      auto guard = WrapH264Guard(std::move(encoder), *cap, copy.width, copy.height, fps, *sps);
      return SelectedVideoCodec{"H264", std::move(guard), cand.Params(), *cap, recipe};
    }
  }
  return std::nullopt;
}

bool EncoderIsHardware(const SelectedVideoCodec& s) {
  if (s.codec == "AV1" || s.codec == "H265") return true;
  auto* b = dynamic_cast<const video::EncoderBackendReporter*>(s.encoder.get());
  return b != nullptr && b->EncoderBackend().hardware;
}

const char* HintKey(std::string_view codec) { return codec == "H265" ? "HEVC" : codec.data(); }

}  // namespace

Result<SelectedVideoCodec> SelectVideoCodecRaw(const Context& ctx, const SelectionRequest& r,
                                               const SelectionEnv& env) {
  std::vector<std::string> reasons;
  video::H264SessionSnapshot snapshot;
  if (r.config.h264_policy) snapshot = r.config.h264_policy->Snapshot();

  const auto av1 = OfferedCandidates(r.offered, r.registered, "video/AV1");
  if (!av1.empty()) {
    if (!AV1Available(env)) {
      LogAV1NotAttemptedOnce();
    } else if (AV1Enabled(env)) {
      if (auto s = TryHardwareCodec(env, r, "AV1", av1, reasons)) return std::move(*s);
    }
  }
  const auto h265 = OfferedCandidates(r.offered, r.registered, "video/H265");
  if (!h265.empty()) {
    if (auto s = TryHardwareCodec(env, r, "H265", h265, reasons)) return std::move(*s);
  }
  if (auto s = TryH264(ctx, env, r, snapshot, reasons)) return std::move(*s);

  const auto vp8 = OfferedCandidates(r.offered, r.registered, "video/VP8");
  if (!reasons.empty()) {
    log::Printf(vp8.empty() ? "[CODEC] encoder rejected: %s"
                            : "[CODEC] encoder rejected before VP8 fallback: %s",
                BoundedCodecLogDetail(Join(reasons)));
  }
  if (!vp8.empty()) {
    video::EncoderConfig config = r.config;
    config.fps = LevelFps(r);
    Started s = StartTraced(env, r, "VP8", config);
    if (!s.result) {
      reasons.push_back("VP8 encoder unavailable");
    } else {
      std::unique_ptr<video::Encoder> encoder = std::move(*s.result);
      if (!EqualFold(encoder->GetMimeType(), "video/VP8")) {
        Error err = Errorf("VP8 encoder reported mime %s", encoder->GetMimeType());
        CloseWithTrace(s, std::move(encoder), err);
        reasons.push_back(err.Text());
      } else {
        s.trace->End(encoder.get(), std::nullopt);
        return SelectedVideoCodec{"VP8", std::move(encoder), vp8.front().Params(), std::nullopt,
                                  std::nullopt};
      }
    }
  }
  return Fail(NoCommonCodec(r, reasons));
}

CodecTrial TryVideoCodec(const Context& ctx, std::string_view codec, const SelectionRequest& r,
                         const SelectionEnv& env) {
  SelectionRequest only = r;
  only.offered.clear();
  for (const auto& row : r.offered) {
    if (EqualFold(row.mime_type, MimeOf(codec))) only.offered.push_back(row);
  }
  if (only.offered.empty()) return {};
  auto got = SelectVideoCodecRaw(ctx, only, env);
  if (got) return {true, std::move(*got), {}};
  return {true, std::nullopt, {got.error().Text()}};
}

Result<SelectedVideoCodec> SelectVideoCodecWithHint(const SelectionRequest& request,
                                                    const SelectionEnv& env) {
  Clock& clock = SelectionClock(env);
  HungStartRecord& hung = env.hung ? *env.hung : ProcessHungStarts();
  VideoSelectionDeadline deadline(request.factory, clock, clock.Monotonic(), hung);
  SelectionRequest r = request;
  r.factory = deadline.factory();
  Context ctx = WithDeadline(Context::Background(), clock, deadline.FinalWall());
  struct CancelOnExit {
    Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{ctx};

  if (!r.hint) return SelectVideoCodecRaw(ctx, r, env);
  const DecodeHint& hint = *r.hint;

  std::set<std::string, std::less<>> offered;
  for (auto codec : kPreference) {
    if (!OfferedCandidates(r.offered, r.registered, MimeOf(codec)).empty()) {
      offered.emplace(codec);
    }
  }
  const bool av1_ok = AV1Available(env);
  if (offered.contains("AV1") && !av1_ok) LogAV1NotAttemptedOnce();

  const auto px = [](int w, int h) -> std::int64_t {
    return w >= 1 && h >= 1 ? std::int64_t{w} * h : 0;
  };
  const std::int64_t current = px(r.config.width, r.config.height);
  const std::int64_t hinted = px(hint.width, hint.height);
  std::set<std::string, std::less<>> software;  // codecs found to give a software encoder
  auto viewer_hw = [&](std::string_view codec) {
    if (codec == "VP8") return false;
    if (codec == "H265") return offered.contains("H265");
    return hinted > 0 && current > 0 && hinted >= current &&
           hint.For(HintKey(codec)) == DecodeSupport::kHardware;
  };
  auto host_hw = [&](std::string_view codec) {
    if (codec == "VP8" || software.contains(codec)) return false;
    if (codec == "AV1") return av1_ok && AV1Enabled(env);
    return true;
  };
  auto admin = [&](std::string_view codec) -> std::string {
    if (viewer_hw(codec)) return "hw";
    const auto v = hint.For(HintKey(codec));
    if (codec == "VP8" || v == DecodeSupport::kSoftware || v == DecodeSupport::kNo) return "sw";
    return "unknown";
  };
  auto log_tier = [](int tier, std::string_view codec, std::string_view host,
                     const std::string& admin_label) {
    log::Printf("[CODEC] tier=%d %s (host %s, admin %s)", tier, codec, host, admin_label);
  };

  std::vector<std::string> reasons;
  std::set<std::string, std::less<>> tried;
  std::optional<SelectedVideoCodec> held;  // a software H.264 kept for tier 3
  for (int tier = 1; tier <= 3; ++tier) {
    if (tier == 3 && held) {
      log_tier(3, "H264", "sw", admin("H264"));
      return std::move(*held);
    }
    for (auto codec : kPreference) {
      if (!offered.contains(codec) || tried.contains(codec)) continue;
      const bool admitted = tier == 1   ? viewer_hw(codec) && host_hw(codec)
                            : tier == 2 ? host_hw(codec)
                                        : true;
      if (!admitted) continue;
      tried.emplace(codec);
      if (codec == "AV1" && !(av1_ok && AV1Enabled(env))) continue;
      CodecTrial trial = TryVideoCodec(ctx, codec, r, env);
      reasons.insert(reasons.end(), trial.reasons.begin(), trial.reasons.end());
      if (!trial.selected) continue;
      if (tier < 3 && !EncoderIsHardware(*trial.selected)) {
        software.emplace(codec);
        if (codec == "H264") {
          held = std::move(trial.selected);
        } else {
          trial.selected->encoder->Close();
        }
        continue;
      }
      if (held) held->encoder->Close();
      log_tier(tier, codec, tier < 3 ? "hw" : "sw", admin(codec));
      return std::move(*trial.selected);
    }
  }
  if (held) held->encoder->Close();
  return Fail(NoCommonCodec(r, reasons));
}

std::vector<Geometry> WarmMonitorGeometries(std::span<const video::MonitorInfo> monitors,
                                            int active_monitor_id, double scale) {
  std::vector<Geometry> out;
  for (const auto& m : monitors) {
    if (m.id == active_monitor_id) continue;
    int w = m.width, h = m.height;
    if (m.native_width >= 1 && m.native_height >= 1) {
      w = m.native_width;
      h = m.native_height;
    }
    if (w >= 1 && h >= 1) {
      const auto d = EncodeDimensions(w, h, scale);
      out.push_back({d.width, d.height});
    } else {
      out.push_back({0, 0});
    }
  }
  return out;
}

}  // namespace qv::webrtc
