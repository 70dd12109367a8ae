#include "webrtc/stream/diagnostic_ids.h"

namespace qv::webrtc {
namespace {

// Ids by address. An entry keeps a weak reference to its object, so a new
// object at a gone one's address is told apart and given a new number.
class IdMap {
 public:
  std::uint64_t For(const std::shared_ptr<const void>& object) {
    std::lock_guard lock(mu_);
    Entry& entry = entries_[object.get()];
    if (entry.id == 0 || entry.object.expired()) entry = Entry{object, ++last_};
    return entry.id;
  }

 private:
  struct Entry {
    std::weak_ptr<const void> object;
    std::uint64_t id = 0;
  };
  std::mutex mu_;
  std::map<const void*, Entry> entries_;  // guarded by mu_
  std::uint64_t last_ = 0;                // guarded by mu_
};

}  // namespace

std::uint64_t TrackDiagnosticID(const std::shared_ptr<const void>& track) {
  if (!track) return 0;
  static IdMap* const ids = new IdMap();  // never destroyed: streams may outlive statics
  return ids->For(track);
}

std::int64_t ProducerCounts::Started(std::uint64_t track_id) {
  std::lock_guard lock(mu_);
  return ++counts_[track_id];
}

std::int64_t ProducerCounts::Finished(std::uint64_t track_id) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(track_id);
  if (it == counts_.end()) return 0;
  if (--it->second <= 0) {
    counts_.erase(it);
    return 0;
  }
  return it->second;
}

std::int64_t ProducerCounts::Count(std::uint64_t track_id) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(track_id);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace qv::webrtc
