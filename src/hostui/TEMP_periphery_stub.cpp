// TEMP(issue 46): the update check, the desktop broker gate, the capture
// sources and the host prover are written in parallel; until they land the
// controller's calls into them answer as this platform does with nothing
// installed. Delete this file when they are merged and forward to them.
#include "hostui/controller.h"

namespace qv::hostui {

void Controller::StartUpdateCheck() {}
void Controller::RetireBrokerTo(const std::string&) {}
void Controller::ActivateCommittedBrokerTarget() {}
void Controller::ConfigureDesktopBackend(signaling::Client&) {}
std::shared_ptr<hostkey::LocalProver> Controller::HostProver() { return nullptr; }
// No lock source answers: the screen counts as unlocked.
bool Controller::ConsoleRequestLocked() { return false; }
std::pair<std::string, std::string> Controller::VersionParts() const {
  return {version_.version, version_.build_time_utc};
}
std::pair<std::string, std::string> Controller::UpdateCandidateLocked() const { return {}; }

}  // namespace qv::hostui
