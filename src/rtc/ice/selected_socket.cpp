#include "rtc/ice/selected_socket.h"

#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::rtc::ice {
namespace {

// What the selected socket's buffers are sized to: room for a burst of a
// few hundred milliseconds of media or bulk data at tens of Mb/s.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

// Asks for kSocketBuffer both ways: the privileged form first (it may pass
// net.core.rmem_max), then the ordinary one, which the kernel caps.
void SizeSocketBuffers(int fd) {
  for (const auto& [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

int SocketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : 0;
}

std::optional<uint64_t> UdpDrops(ino_t inode) {
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> cols;
      for (std::string col; fields >> col;) cols.push_back(col);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (cols.size() < 13 || cols[9] != std::to_string(inode)) continue;
      uint64_t drops = 0;
      const std::string& text = cols.back();
      if (std::from_chars(text.data(), text.data() + text.size(), drops).ec != std::errc{}) {
        return std::nullopt;
      }
      return drops;
    }
  }
  return std::nullopt;
}

}  // namespace qv::rtc::ice
