// What the signaling package's own network code needs of NetContext: the
// event loop itself. Only the package's .cpp files include this header.
#pragma once

#include <boost/asio/io_context.hpp>

#include "signaling/net_context.h"

namespace qv::signaling {

// The context's event loop (valid for the NetContext's life).
boost::asio::io_context& IoContextOf(NetContext& context);

}  // namespace qv::signaling
