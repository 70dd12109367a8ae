// An SCTP association carrying WebRTC data channels (RFC 8831, DCEP of
// RFC 8832) over a lower datagram transport, in production the DTLS
// transport's application data (RFC 8261).
//
// Owned by the peer connection. Incoming SCTP packets are handed to
// HandlePacket by whoever reads the lower transport; outgoing ones go to
// `lower.Send`. Thread-safe. Callbacks (state, new channels, and every
// channel's events) run on the association's own callback thread, in order,
// never under a lock of this layer; after Close returns none runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rtc/sctp/data_channel.h"
#include "rtc/transport/datagram.h"

namespace qv::rtc::sctp {

class AssociationCore;

enum class AssociationState { kConnecting, kConnected, kClosed, kFailed };

std::string_view AssociationStateName(AssociationState state);

struct AssociationConfig {
  // Carries our SCTP packets; must outlive the association's Close.
  DatagramTransport& lower;
  uint16_t local_port = 5000;
  uint16_t remote_port = 5000;
  // The remote's a=max-message-size (RFC 8841): 65536 when the SDP has
  // none, 0 when the remote set no limit.
  size_t remote_max_message_size = 65536;
  // What we advertise: the largest incoming message we reassemble.
  size_t local_max_message_size = 262144;
  // The DTLS client picks even stream ids for the channels it opens, the
  // server odd ones (RFC 8832 §6).
  bool dtls_client = false;
};

class Association {
 public:
  explicit Association(AssociationConfig config);
  ~Association();  // Close()
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Set these before Start.
  void OnStateChange(std::function<void(AssociationState)> handler);
  // A channel the remote opened (DATA_CHANNEL_OPEN), already acknowledged
  // and open: handlers set inside this callback see every message.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // Both sides call Start: the association comes up by simultaneous open.
  // Packets that arrived before it are kept (a few) and processed now.
  Result<void> Start();

  // One incoming SCTP packet. Never blocks on the network; hostile input is
  // dropped by usrsctp's checks (CRC32c, verification tag) or ours.
  void HandlePacket(std::span<const uint8_t> packet);

  // A channel of ours. Before the association is up it waits in "connecting"
  // and is announced (or, when negotiated, opened) once it is.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                         DataChannelInit init = {});

  AssociationState state() const;

  // The largest message Send accepts: the remote's limit.
  size_t max_message_size() const;

  // Aborts the association (the remote sees it closed), closes every channel
  // without further callbacks and releases usrsctp. Bounded and idempotent.
  void Close();

 private:
  friend class AssociationTestPeer;  // plays a misbehaving remote in tests

  std::shared_ptr<AssociationCore> core_;
};

}  // namespace qv::rtc::sctp
