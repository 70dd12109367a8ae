// Reaches into sealers and openers for tests, the oracle tool and the
// benchmark, so epoch limits can be exercised without sealing 2^24 records.
// Never used by production code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "identity/pqsession/record.h"

namespace qv::pqsession {

struct RecordTestPeer {
  // Either side of a channel, as the browser would make them.
  static Result<std::unique_ptr<Sealer>> MakeSealer(std::shared_ptr<KeySource> keys, Direction dir,
                                                    std::string channel) {
    return Sealer::Make(std::move(keys), dir, std::move(channel));
  }
  static Result<std::unique_ptr<Opener>> MakeOpener(std::shared_ptr<KeySource> keys, Direction dir,
                                                    std::string channel, bool ordered,
                                                    Clock& clock) {
    return Opener::Make(std::move(keys), dir, std::move(channel), ordered, clock);
  }
  // Moves the sealer to `epoch` with its real cipher, counter 0.
  static Result<void> SetSealerEpoch(Sealer& s, unsigned epoch) {
    std::lock_guard lock(s.mu_);
    return s.RekeyLocked(epoch);
  }
  static void SetSealerUsage(Sealer& s, std::uint64_t counter, std::uint64_t bytes) {
    std::lock_guard lock(s.mu_);
    s.counter_ = counter;
    s.bytes_ = bytes;
  }
  static unsigned SealerEpoch(Sealer& s) {
    std::lock_guard lock(s.mu_);
    return s.epoch_;
  }
  // Moves the opener's current epoch to `epoch` with its real cipher,
  // expecting counter `next`.
  static Result<void> SetOpenerEpoch(Opener& o, unsigned epoch, std::uint64_t next = 0) {
    auto st = o.MakeEpoch(epoch);
    if (!st) return Fail(st.error());
    st->next = next;
    o.cur_ = std::move(*st);
    o.prev_.reset();
    return {};
  }
};

}  // namespace qv::pqsession
