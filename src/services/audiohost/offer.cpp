#include "services/audiohost/offer.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qv::audiohost {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

OfferAudio ScanOfferAudio(std::string_view sdp) {
  OfferAudio out;
  bool open = false;
  bool opus = false;
  std::string port, direction;
  std::vector<std::string_view> pts;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = Trim(sdp.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("m=")) {
      if (open) break;
      if (line.starts_with("m=audio ")) {
        open = true;
        out.present = true;
        const auto f = Fields(line.substr(2));
        if (f.size() > 1) port = std::string(f[1]);
        for (std::size_t i = 3; i < f.size(); ++i) pts.push_back(f[i]);
      }
      continue;
    }
    if (!open) continue;
    if (line == "a=sendonly" || line == "a=sendrecv" || line == "a=inactive" ||
        line == "a=recvonly") {
      direction = std::string(line.substr(2));
    } else if (line.starts_with("a=mid:")) {
      out.mid = std::string(Trim(line.substr(6)));
    } else if (line.starts_with("a=rtpmap:")) {
      const std::string_view rest = line.substr(9);
      const std::size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::string_view pt = rest.substr(0, blank);
      const std::string_view enc = Trim(rest.substr(blank + 1));
      if (std::ranges::find(pts, pt) != pts.end() && EqualsIgnoreCase(enc, "opus/48000/2")) {
        opus = true;
      }
    }
    if (end == sdp.size()) break;
  }
  out.usable = out.present && opus && port != "0" && direction == "recvonly";
  return out;
}

}  // namespace qv::audiohost
