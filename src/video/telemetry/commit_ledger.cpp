#include "video/telemetry/commit_ledger.h"

#include <thread>

namespace qv::video {

std::optional<MediaCommitLedger> CommitLedgerCell::ReadSlot(std::uint64_t ref) const {
  const Slot& slot = slots_[ref & kSlotMask];
  // Acquire pairs with the release stores of a writer rewriting the slot:
  // if the copy saw any rewritten field, everything that writer did before,
  // taking the slot and therefore the move of the reference that freed it,
  // is visible to the check below.
  MediaCommitLedger copy{
      slot.producer_order.load(std::memory_order_acquire),
      slot.admission_seq.load(std::memory_order_acquire),
      slot.producer_id.load(std::memory_order_acquire),
  };
  if (ref_.load(std::memory_order_relaxed) != ref) return std::nullopt;
  return copy;
}

std::optional<MediaCommitLedger> CommitLedgerCell::Load() const {
  for (;;) {
    const std::uint64_t ref = ref_.load(std::memory_order_acquire);
    if (ref == 0) return std::nullopt;
    if (auto record = ReadSlot(ref)) return record;
  }
}

int CommitLedgerCell::TakeFreeSlot(int start) {
  for (;;) {
    for (int i = 0; i < kSlots; ++i) {
      const int index = (start + i) & static_cast<int>(kSlotMask);
      Slot& slot = slots_[index];
      if (!slot.taken.load(std::memory_order_relaxed) &&
          !slot.taken.exchange(true, std::memory_order_acquire)) {
        return index;
      }
    }
    std::this_thread::yield();
  }
}

CommitOutcome CommitLedgerCell::Offer(const MediaCommitLedger& commit) {
  int mine = -1;
  const auto give_back = [&] {
    if (mine >= 0) slots_[mine].taken.store(false, std::memory_order_release);
  };
  for (;;) {
    std::uint64_t ref = ref_.load(std::memory_order_acquire);
    if (ref != 0) {
      const std::optional<MediaCommitLedger> latest = ReadSlot(ref);
      if (!latest) continue;
      if (latest->producer_order > commit.producer_order) {
        give_back();
        return latest->admission_seq < commit.admission_seq ? CommitOutcome::kOrderRegression
                                                            : CommitOutcome::kLateOlder;
      }
      if (latest->producer_order == commit.producer_order &&
          latest->admission_seq >= commit.admission_seq) {
        give_back();
        return CommitOutcome::kUnchanged;
      }
    }
    if (mine < 0) {
      mine = TakeFreeSlot(static_cast<int>(ref & kSlotMask) + 1);
      Slot& slot = slots_[mine];
      // Release: see ReadSlot.
      slot.producer_order.store(commit.producer_order, std::memory_order_release);
      slot.admission_seq.store(commit.admission_seq, std::memory_order_release);
      slot.producer_id.store(commit.producer_id, std::memory_order_release);
    }
    const std::uint64_t version = (ref >> kSlotBits) + 1;
    const std::uint64_t next = version << kSlotBits | static_cast<std::uint64_t>(mine);
    if (ref_.compare_exchange_strong(ref, next, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      // The replaced record's slot is free once nothing names it.
      if (ref != 0) slots_[ref & kSlotMask].taken.store(false, std::memory_order_release);
      return CommitOutcome::kPublished;
    }
    // Another commit won; compare again with its record. Our slot keeps our
    // record and is reused if we still have to publish.
  }
}

}  // namespace qv::video
