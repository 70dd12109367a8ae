#include "services/audio/profile.h"

#include "core/format.h"

namespace qv::audio {

const Error& ErrUnsupportedProfile() {
  static const Error err = Error::New("audio: unsupported profile");
  return err;
}

Result<Profile> LookupProfile(std::string_view name) {
  if (name == "standard") {
    return Profile{.name = "standard",
                   .sample_rate = 48000,
                   .channels = 2,
                   .bitrate_bps = 64000,
                   .frame_ms = 20,
                   .application = 1,
                   .fec = true,
                   .dtx = true,
                   .complexity = 8,
                   .constrained_vbr = true};
  }
  return Fail(Errorf("%w: %q", ErrUnsupportedProfile(), name));
}

}  // namespace qv::audio
