// The audio codec profiles: one row, "standard" (48 kHz stereo Opus).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::audio {

struct Profile {
  std::string name;
  int sample_rate = 0;  // Hz
  int channels = 0;
  int bitrate_bps = 0;
  int frame_ms = 0;
  int application = 0;  // the encoder's application setting; 1 for "standard"
  bool fec = false;     // in-band forward error correction
  bool dtx = false;     // discontinuous transmission
  int complexity = 0;
  bool constrained_vbr = false;
};

// "audio: unsupported profile"
const Error& ErrUnsupportedProfile();

// The profile of that name, or "audio: unsupported profile: \"<name>\"".
Result<Profile> LookupProfile(std::string_view name);

}  // namespace qv::audio
