#include "hostui/desktopinstall/state.h"

namespace qv::desktopinstall {

State CurrentState() {
  State s;
  s.service_name = "ZelmiranthAttendedBroker";
  s.detail = std::string(kPortableDetail);
  return s;
}

}  // namespace qv::desktopinstall
