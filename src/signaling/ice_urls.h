// The filter between the STUN and TURN URLs the service hands out and the
// ICE servers a peer is given. A URL survives only when it names a public
// host, so that a compromised or confused service cannot point the peer's
// relay traffic at this computer's own network. Only while the signaling
// server itself is on loopback (a developer's or a test's machine) may a
// relay on a loopback address pass too.
//
// Pure functions; safe on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::signaling {

// The URLs of `urls` that are kept, in their order; possibly none. Logs one
// line for each dropped URL, never the URL itself.
std::vector<std::string> SafeICEURLsFor(std::string_view server_url,
                                        const std::vector<std::string>& urls);

// Whether `url` is a well-formed "stun:", "turn:", "stuns:" or "turns:" URL
// naming a public host: a public IP literal (IPv6 in brackets) or a
// multi-label DNS name outside the local-network suffixes.
bool SafeICEURL(std::string_view url);

// Whether `addr` is a public unicast address: not private, loopback,
// link-local, shared, benchmarking, translated or otherwise special. An
// IPv6-mapped IPv4 address is judged as the IPv4 address; a zone refuses it.
bool PublicICEAddr(const boost::asio::ip::address& addr);
// The same for a textual address; false when the text is no IP address.
bool PublicICEAddr(std::string_view addr);

// Whether the host of the signaling server's URL is "localhost" (any case)
// or a loopback IP literal.
bool ServerOnLoopback(std::string_view server_url);

// Whether `url` is a STUN or TURN URL whose host is a loopback IP literal
// and which is otherwise as well-formed as SafeICEURL demands.
bool LoopbackICEURL(std::string_view url);

}  // namespace qv::signaling
