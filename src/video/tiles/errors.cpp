#include "video/tiles/errors.h"

namespace qv::tiles {

const Error& ErrInvalidFrameGeometry() {
  static const Error err = Error::New("tiles: invalid frame geometry");
  return err;
}

const Error& ErrRectTooLarge() {
  static const Error err = Error::New("tiles: rectangle does not fit one relay message");
  return err;
}

const Error& ErrRectOutsidePicture() {
  static const Error err = Error::New("tiles: rectangle outside the picture");
  return err;
}

const Error& ErrOutOfMemory() {
  static const Error err = Error::New("tiles: out of memory");
  return err;
}

}  // namespace qv::tiles
