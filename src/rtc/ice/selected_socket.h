// The kernel's side of a selected pair's UDP socket, which libnice leaves
// alone: buffer sizes and the receive drops it counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qv::rtc::ice {

// Asks for a few MiB each way (libnice keeps the kernel's ~208 KiB, which
// overflows under bulk data and media).
void SizeSocketBuffers(int fd);

// getsockopt(SOL_SOCKET, option) as an int; 0 when it fails.
int SocketOption(int fd, int option);

// The "drops" column of the socket with `inode` in /proc/net/udp or udp6;
// nullopt when it cannot be read.
std::optional<uint64_t> UdpDrops(ino_t inode);

}  // namespace qv::rtc::ice
