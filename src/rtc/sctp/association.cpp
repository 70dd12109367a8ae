#include "rtc/sctp/association.h"

#include <utility>

#include "rtc/sctp/association_core.h"

namespace qv::rtc::sctp {

std::string_view AssociationStateName(AssociationState state) {
  switch (state) {
    case AssociationState::kConnecting:
      return "connecting";
    case AssociationState::kConnected:
      return "connected";
    case AssociationState::kClosed:
      return "closed";
    case AssociationState::kFailed:
      return "failed";
  }
  return "unknown";
}

Association::Association(AssociationConfig config)
    : core_(std::make_shared<AssociationCore>(config)) {}

Association::~Association() { core_->Close(); }

void Association::OnStateChange(std::function<void(AssociationState)> handler) {
  core_->SetStateHandler(std::move(handler));
}

void Association::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  core_->SetChannelHandler(std::move(handler));
}

Result<void> Association::Start() { return core_->Start(); }

void Association::HandlePacket(std::span<const uint8_t> packet) { core_->HandlePacket(packet); }

Result<std::shared_ptr<DataChannel>> Association::CreateDataChannel(std::string label,
                                                                    DataChannelInit init) {
  return core_->CreateDataChannel(std::move(label), std::move(init));
}

AssociationState Association::state() const { return core_->state(); }

size_t Association::max_message_size() const { return core_->max_message_size(); }

void Association::Close() { core_->Close(); }

}  // namespace qv::rtc::sctp
