// What the candidate pairs of a peer say for support: one summary line of
// their states and the selected pair, and whether a relayed path was chosen
// although a direct path on the same private LAN existed (the network hint).
// Pure functions of the stack's statistics report.
#pragma once

#include <string>
#include <string_view>

#include "rtc/peer/stats.h"

namespace qv::webrtc::diagnostics {

// "[ICE] pairs reason=%s total=%d checked=%d succeeded=%d failed=%d
// in_progress=%d waiting=%d selected=%s"; selected is
// "local:<type>/<protocol> remote:<type>/<protocol>" or "none".
std::string PairSummaryLine(std::string_view reason, const rtc::peer::stats::Report& report);

// Both addresses private (10/8, 172.16/12, 192.168/16, fc00::/7) and of one
// family, IPv4 sharing the first three bytes or IPv6 the first eight.
bool SamePrivateLan(std::string_view a, std::string_view b);

// Some candidate pair joins a local and a remote host candidate on the same
// private LAN.
bool LanPathPossible(const rtc::peer::stats::Report& report);

}  // namespace qv::webrtc::diagnostics
