// libFuzzer entry point for the sealed record layer. The input is a script
// that a browser-side sealer and the network play against two openers of
// the same channel, one ordered and one unordered: seal a message, deliver a
// sealed record (as sealed, under other extra bytes, or with a byte
// changed), deliver raw bytes, move the sealer to a later epoch or counter,
// and let time pass. Whatever either opener opens must be byte-identical to
// a record that was sealed with the same extra bytes, must give back its
// type and payload, and no (epoch, counter) opens twice.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fake_clock.h"
#include "identity/pqsession/record.h"
#include "identity/pqsession/record_testing.h"

namespace qv::pqsession::fuzz {

// Reads the script; past its end every read is zero.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Sealed {
  std::string extra;
  uint8_t type = 0;
  std::string payload;
};

// One opener and what it has opened.
struct Receiver {
  std::unique_ptr<Opener> opener;
  std::set<std::pair<unsigned, uint64_t>> opened;
  std::string payload;

  void Deliver(std::string_view record, std::string_view extra,
               const std::map<std::string, Sealed, std::less<>>& sealed) {
    auto type = opener->OpenTo(record, extra, payload);
    if (!type) return;
    auto it = sealed.find(record);
    if (it == sealed.end() || it->second.extra != extra || it->second.type != *type ||
        it->second.payload != payload || record.size() < kRecordHeaderBytes) {
      std::abort();
    }
    uint64_t counter = 0;
    for (size_t i = 2; i < kRecordHeaderBytes; ++i) {
      counter = (counter << 8) | static_cast<uint8_t>(record[i]);
    }
    if (!opened.emplace(static_cast<uint8_t>(record[1]), counter).second) std::abort();
  }
};

// The relay channel's records carry a 2-byte frame header as extra bytes;
// the last entry is never sealed with.
inline constexpr std::string_view kExtras[] = {std::string_view("\x14\x00", 2),
                                               std::string_view("\x15\x00", 2), "\x14\x01", ""};
inline constexpr size_t kMaxSealed = 256;

// How many records each opener opened.
struct Opened {
  size_t ordered = 0;
  size_t unordered = 0;
};

inline Opened RunRecords(const uint8_t* data, size_t size) {
  // Keys of the script's own: under keys shared by every run, a record that
  // an earlier run sealed (the fuzzer keeps such bytes in its dictionary, as
  // the lookups below compare against them) is authentic here too, and opens
  // without this run having sealed it.
  std::vector<uint8_t> ikm{4, 5, 6};
  ikm.insert(ikm.end(), data, data + size);
  const std::array<uint8_t, 32> salt{1, 2, 3};
  const std::shared_ptr<KeySource> keys = KeySource::Extract(salt, ikm).value();
  const std::string channel(kRelayChannel);
  FakeClock clock;
  auto sealer = RecordTestPeer::MakeSealer(keys, Direction::kBrowserToHost, channel).value();
  Receiver receivers[2];
  for (bool ordered : {true, false}) {
    receivers[ordered ? 0 : 1].opener =
        RecordTestPeer::MakeOpener(keys, Direction::kBrowserToHost, channel, ordered, clock)
            .value();
  }
  std::map<std::string, Sealed, std::less<>> sealed;
  std::vector<std::string> order;  // sealed records, oldest first
  unsigned epoch = 0;
  uint64_t next_counter = 0;

  auto deliver = [&](std::string_view record, std::string_view extra) {
    for (auto& r : receivers) r.Deliver(record, extra, sealed);
  };
  auto pick = [&](Script& s) -> const std::string& { return order[s.Byte() % order.size()]; };

  Script s(data, size);
  while (!s.done()) {
    switch (s.Byte() % 8) {
      case 0: {  // seal
        if (order.size() >= kMaxSealed) break;
        const uint8_t how = s.Byte();
        const uint8_t type = how & 1 ? kRecordBinary : kRecordText;
        const std::string_view extra = kExtras[(how >> 1) % 3];
        const std::string payload = s.Bytes(s.Byte());
        auto record = sealer->Seal(type, payload, extra);
        if (!record) break;
        epoch = static_cast<uint8_t>((*record)[1]);
        sealed.emplace(*record, Sealed{std::string(extra), type, payload});
        order.push_back(std::move(*record));
        ++next_counter;
        break;
      }
      case 1:  // a sealed record as it was sealed
        if (!order.empty()) {
          const std::string& record = pick(s);
          deliver(record, sealed.find(record)->second.extra);
        }
        break;
      case 2:  // a sealed record under any extra bytes
        if (!order.empty()) {
          const std::string& record = pick(s);
          deliver(record, kExtras[s.Byte() % 4]);
        }
        break;
      case 3:  // a sealed record with one byte changed
        if (!order.empty()) {
          std::string record = pick(s);
          const uint8_t at = s.Byte();
          const uint8_t flip = s.Byte() | 1;
          record[at % record.size()] = static_cast<char>(record[at % record.size()] ^ flip);
          deliver(record, sealed.find(pick(s))->second.extra);
        }
        break;
      case 4: {  // raw bytes
        const std::string record = s.Bytes(s.Byte());
        deliver(record, kExtras[s.Byte() % 4]);
        break;
      }
      case 5: {  // a later epoch
        const unsigned to = epoch + 1 + s.Byte() % 3;
        if (to <= kLastEpoch && RecordTestPeer::SetSealerEpoch(*sealer, to)) {
          epoch = to;
          next_counter = 0;
        }
        break;
      }
      case 6: {  // a later counter: around the replay window and the epoch's end
        const uint8_t a = s.Byte();
        const uint8_t b = s.Byte();
        uint64_t jump = (uint64_t{a} << 8) | b;
        if (a & 0x80) jump = kRecordsPerEpoch - 1 - (jump & 0x7fff);
        if (jump > next_counter) {
          next_counter = jump;
          RecordTestPeer::SetSealerUsage(*sealer, next_counter, 0);
        }
        break;
      }
      default:  // time passes
        clock.Advance(std::chrono::milliseconds(250) * s.Byte());
        break;
    }
  }
  return Opened{.ordered = receivers[0].opened.size(), .unordered = receivers[1].opened.size()};
}

inline int FuzzRecords(const uint8_t* data, size_t size) {
  RunRecords(data, size);
  return 0;
}

}  // namespace qv::pqsession::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::pqsession::fuzz::FuzzRecords(data, size);
}
#endif
