// Write: the lines in RFC 8866 order, each ended by CRLF.

#include <string>
#include <string_view>

#include "rtc/sdp/sdp.h"

namespace qv::rtc::sdp {

namespace {

class Writer {
 public:
  void Line(char type, std::string_view value) {
    out_ += type;
    out_ += '=';
    out_ += value;
    out_ += "\r\n";
  }
  void Connection(const sdp::Connection& c) {
    Line('c', c.net_type + ' ' + c.address_type + ' ' + c.address);
  }
  void Bandwidth(const sdp::Bandwidth& b) { Line('b', b.type + ':' + b.value); }
  void Attributes(const std::vector<Attribute>& attributes) {
    for (const Attribute& a : attributes) {
      out_ += "a=";
      out_ += a.key;
      if (a.value) {
        out_ += ':';
        out_ += *a.value;
      }
      out_ += "\r\n";
    }
  }
  void Media(const MediaDescription& m) {
    std::string line = m.media + ' ' + std::to_string(m.port);
    if (m.port_count) line += '/' + std::to_string(*m.port_count);
    line += ' ';
    line += m.protocol;
    for (const std::string& f : m.formats) {
      line += ' ';
      line += f;
    }
    Line('m', line);
    if (m.title) Line('i', *m.title);
    for (const auto& c : m.connections) Connection(c);
    for (const auto& b : m.bandwidths) Bandwidth(b);
    if (m.key) Line('k', *m.key);
    Attributes(m.attributes);
  }
  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t n) { out_.reserve(n); }

 private:
  std::string out_;
};

}  // namespace

std::string Write(const SessionDescription& d) {
  Writer w;
  // Most of a description is its attributes; guessing ~40 bytes a line saves
  // the repeated regrowth of a 5-10 KiB string.
  std::size_t lines = d.attributes.size() + 8;
  for (const auto& m : d.media) lines += m.attributes.size() + 3;
  w.Reserve(lines * 40);

  w.Line('v', "0");
  const Origin& o = d.origin;
  w.Line('o', o.username + ' ' + o.session_id + ' ' + o.session_version + ' ' + o.net_type + ' ' +
                  o.address_type + ' ' + o.address);
  w.Line('s', d.session_name);
  if (d.information) w.Line('i', *d.information);
  if (d.uri) w.Line('u', *d.uri);
  for (const auto& e : d.emails) w.Line('e', e);
  for (const auto& p : d.phones) w.Line('p', p);
  if (d.connection) w.Connection(*d.connection);
  for (const auto& b : d.bandwidths) w.Bandwidth(b);
  for (const auto& t : d.timings) {
    w.Line('t', t.start + ' ' + t.stop);
    for (const auto& r : t.repeats) w.Line('r', r);
  }
  if (d.time_zones) w.Line('z', *d.time_zones);
  if (d.key) w.Line('k', *d.key);
  w.Attributes(d.attributes);
  for (const auto& m : d.media) w.Media(m);
  return w.Take();
}

}  // namespace qv::rtc::sdp
