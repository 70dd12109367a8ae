#include "rtc/peer/sctp_data_channel.h"

namespace qv::rtc::peer {

SctpDataChannel::SctpDataChannel(std::shared_ptr<sctp::DataChannel> channel,
                                 size_t max_message_size)
    : channel_(std::move(channel)), max_message_size_(max_message_size) {}

}  // namespace qv::rtc::peer
