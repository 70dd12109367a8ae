// The fixed errors of the tile encoder. Callers compare them by identity with
// qv::Is, which also finds them through "%w" wrapping.
#pragma once

#include "core/error.h"

namespace qv::tiles {

// "tiles: invalid frame geometry": Load or LoadBGRA refused the source image
// or the picture size, or the scaler refused the source's geometry.
const Error& ErrInvalidFrameGeometry();
// "tiles: rectangle does not fit one relay message": Pack got a rectangle
// whose data and 28 bytes of framing exceed the message limit.
const Error& ErrRectTooLarge();
// "tiles: rectangle outside the picture": Encode got a rectangle that is
// empty or not inside the current picture (or there is no picture yet).
const Error& ErrRectOutsidePicture();
// "tiles: out of memory": the picture or an encoder buffer could not be
// allocated.
const Error& ErrOutOfMemory();

}  // namespace qv::tiles
