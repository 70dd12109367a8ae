// Fuzz entry point for the NACK responder: the input scripts sends, pacer
// departures, RTT changes and NACKs with arbitrary sequence lists against a
// small budget.
// Aborts when an answer breaks the responder's promises: only packets asked
// for, each as it was last sent, at most once per NACK, within the burst, and
// every requested sequence number accounted for exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "rtc/nack/responder.h"

namespace qv::rtc::nack::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return at_ >= in_.size(); }
  uint8_t U8() { return at_ < in_.size() ? in_[at_++] : 0; }
  uint16_t U16() { return uint16_t(U8() << 8 | U8()); }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

inline std::vector<uint8_t> Packet(uint32_t ssrc, uint16_t seq, uint8_t fill, size_t payload) {
  std::vector<uint8_t> p = {0x80,
                            96,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0,
                            0,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  p.resize(12 + payload, fill);
  return p;
}

inline int Run(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  ResponderOptions options;
  options.history.capacity = size_t(in.U8()) * 4;
  options.history.max_age = std::chrono::milliseconds(in.U8() * 8);
  options.max_burst = in.U8();
  options.max_ssrcs = 1 + in.U8() % 4;
  size_t budget_left = size_t(in.U16()) * 8;
  if (in.U8() & 1) {
    options.budget = [&budget_left](size_t bytes) {
      if (bytes > budget_left) return false;
      budget_left -= bytes;
      return true;
    };
  }
  Responder responder(options);
  // What was last sent for each (ssrc, seq), to check the answers against.
  std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>> sent;
  Timestamp now{};
  uint64_t requested = 0;
  size_t rounds = 0;
  while (!in.empty() && rounds++ < 4096) {
    const uint8_t op = in.U8();
    now += std::chrono::milliseconds(in.U8());
    const uint32_t ssrc = op & 0x03;
    switch ((op >> 2) % 4) {
      case 0: {  // a run of sends
        uint16_t seq = in.U16();
        const size_t count = 1 + in.U8();
        const uint8_t fill = in.U8();
        for (size_t i = 0; i < count; ++i, ++seq) {
          auto p = Packet(ssrc, seq, fill, (fill + i) % 64);
          if (responder.OnPacketSent(p, now)) sent[{ssrc, seq}] = std::move(p);
        }
        break;
      }
      case 1: {  // a NACK of arbitrary sequence numbers
        std::vector<uint16_t> seqs(in.U8());
        for (auto& s : seqs) s = in.U16();
        const std::set<uint16_t> asked(seqs.begin(), seqs.end());
        requested += asked.size();
        auto out = responder.OnNack(ssrc, seqs, now);
        Check(out.size() <= options.max_burst);
        std::set<uint16_t> answered;
        for (const auto& p : out) {
          auto seq = RtpSequenceNumber(p);
          Check(seq.has_value() && RtpSsrc(p) == ssrc);
          Check(asked.count(*seq) == 1 && answered.insert(*seq).second);
          auto it = sent.find({ssrc, *seq});
          Check(it != sent.end() && it->second == p);
        }
        break;
      }
      case 2:  // a NACK of a run, as a PID and bitmask expand to
      {
        const uint16_t first = in.U16();
        std::vector<uint16_t> seqs;
        for (int i = 0; i < 17 * (1 + in.U8() % 8); ++i) seqs.push_back(uint16_t(first + i));
        requested += seqs.size();
        auto out = responder.OnNack(ssrc, seqs, now);
        Check(out.size() <= options.max_burst && out.size() <= seqs.size());
        break;
      }
      default: {
        responder.SetRtt(std::chrono::milliseconds(in.U8()), now);
        budget_left += size_t(in.U8()) * 16;
        if (in.U8() == 0xff) responder.RemoveSsrc(ssrc);
        // A run leaving a pacer, sent or not, in any order of sequence.
        const uint16_t first = in.U16();
        const size_t count = in.U8() % 32;
        for (size_t i = 0; i < count; ++i) {
          responder.OnPacketLeft(Packet(ssrc, uint16_t(first + i), 0, 0), now);
        }
        break;
      }
    }
  }
  const ResponderStats s = responder.stats();
  Check(s.packets_requested == requested);
  Check(s.packets_requested ==
        s.packets_resent + s.refused_by_budget + s.missing + s.resent_within_rtt + s.over_burst);
  return 0;
}

}  // namespace qv::rtc::nack::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::rtc::nack::fuzz::Run(data, size);
}
