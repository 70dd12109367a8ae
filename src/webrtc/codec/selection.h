// The choice of one video codec with a started encoder for an offer: the
// preference order AV1, H.265, H.264, VP8, each codec under its own
// admission (H.265 levels, the H.264 recipes and SPS checks) and its start
// under the selection deadlines; with a decode hint, the same codecs tried in
// three tiers that favour hardware decoding on the viewer and hardware
// encoding on the host. Every encoder a selection starts is either returned
// or closed before it returns (a start abandoned at its deadline is closed
// by its own task when it ends).
//
// Runs on the caller's task; holds no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "video/capture/monitors.h"
#include "video/contracts/encoder.h"
#include "video/h264/capability.h"
#include "webrtc/codec/decode_hint.h"
#include "webrtc/codec/factories.h"
#include "webrtc/codec/h264_admission.h"
#include "webrtc/codec/offered_codecs.h"
#include "webrtc/codec/selection_deadline.h"

namespace qv::webrtc {

// The result of one selection. Whoever receives it owns the encoder: it
// installs it or closes it.
struct SelectedVideoCodec {
  std::string codec;  // "AV1", "H265", "H264", "VP8"
  std::unique_ptr<video::Encoder> encoder;
  // The viewer's offered row (payload type, fmtp) with the host's feedback.
  CodecParameters params;
  std::optional<video::H264Capability> capability;  // H.264 only
  std::optional<H264Recipe> recipe;                 // H.264 only, with the chosen level
};

// What a selection works on.
struct SelectionRequest {
  std::vector<CodecParameters> offered;
  std::vector<CodecParameters> registered;
  EncoderFactory factory;
  std::vector<Geometry> warm;
  video::EncoderConfig config;
  int level_fps = 0;  // 1 or more replaces the configuration's frame rate
  std::optional<DecodeHint> hint;
};

// The platform questions a selection asks; empty members mean the
// platform's answers (no AV1 encoder here).
struct SelectionEnv {
  Clock* clock = nullptr;  // the real clock when null
  std::function<bool()> av1_available;
  std::function<bool()> av1_enabled;
  HungStartRecord* hung = nullptr;  // the process's record when null
};

// The preference order once, with `request.factory` as given.
Result<SelectedVideoCodec> SelectVideoCodecRaw(const Context& ctx, const SelectionRequest& request,
                                               const SelectionEnv& env);

// One codec's rows only. `tried` is false when no offered row has its MIME
// type; otherwise either a selection or one reason (the trial's whole
// failure text).
struct CodecTrial {
  bool tried = false;
  std::optional<SelectedVideoCodec> selected;
  std::vector<std::string> reasons;
};
CodecTrial TryVideoCodec(const Context& ctx, std::string_view codec,
                         const SelectionRequest& request, const SelectionEnv& env);

// The whole selection: under the deadlines (and a context that ends at the
// final one), in tiers when the request has a hint.
Result<SelectedVideoCodec> SelectVideoCodecWithHint(const SelectionRequest& request,
                                                    const SelectionEnv& env);

// The geometries of every monitor but the active one, at the scale; 0 by 0
// for a monitor of unknown size.
std::vector<Geometry> WarmMonitorGeometries(std::span<const video::MonitorInfo> monitors,
                                            int active_monitor_id, double scale);

}  // namespace qv::webrtc
