// The latest accepted media commit of one monitor, kept without a lock.
//
// A commit record is immutable once published, and a newer commit publishes
// a new one with compare-and-swap against the record it read. Without a
// garbage collector the replaced record cannot simply be dropped while
// another writer may still be reading it, and the usual C++ answers are
// either a lock in disguise (libstdc++'s std::atomic<std::shared_ptr> spins
// on a bit in the pointer) or a 16-byte compare-and-swap that needs
// libatomic. So the records live in a small pool owned by the cell and the
// published reference is one 64-bit word: a version that grows with every
// publication, and the pool slot. A reader copies the slot and then checks
// that the reference did not move; a slot is rewritten only after it stopped
// being the published one, which always moves the reference, so a copy that
// passes the check is exactly the record that was published. Nothing
// allocates and no operation waits for another thread, except that a writer
// finding every slot taken (more than kSlots - 1 writers of one monitor at
// the very same moment) yields until one is given back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace qv::video {

// One accepted commit (`mediaCommitLedger`).
struct MediaCommitLedger {
  std::uint64_t producer_order = 0;
  std::uint64_t admission_seq = 0;
  std::uint64_t producer_id = 0;

  friend bool operator==(const MediaCommitLedger&, const MediaCommitLedger&) = default;
};

// How a commit compared with the ledger.
enum class CommitOutcome {
  kPublished,        // it became the latest commit
  kUnchanged,        // same producer order, not a later admission: nothing to do
  kOrderRegression,  // older than the latest commit yet admitted after it
  kLateOlder,        // older than the latest commit and admitted before it
};

// Thread-safe; every method may be called from any thread at any time.
class CommitLedgerCell {
 public:
  static constexpr int kSlots = 32;

  CommitLedgerCell() = default;
  CommitLedgerCell(const CommitLedgerCell&) = delete;
  CommitLedgerCell& operator=(const CommitLedgerCell&) = delete;

  // The latest published record; nullopt before the first one.
  std::optional<MediaCommitLedger> Load() const;

  // Compares `commit` with the latest record (unsigned comparisons) and
  // publishes it when it is newer: a higher producer order, or the same
  // order with a later admission sequence, or no record yet. Older commits
  // leave the ledger as it is.
  CommitOutcome Offer(const MediaCommitLedger& commit);

 private:
  static constexpr int kSlotBits = 5;
  static_assert(kSlots == 1 << kSlotBits);
  static constexpr std::uint64_t kSlotMask = kSlots - 1;

  // Fields are atomics so that a read racing a rewrite is defined behaviour;
  // the reference check throws such a read away.
  struct Slot {
    std::atomic<std::uint64_t> producer_order{0};
    std::atomic<std::uint64_t> admission_seq{0};
    std::atomic<std::uint64_t> producer_id{0};
    // Held by the writer filling it, and then for as long as it is published.
    std::atomic<bool> taken{false};
  };

  // The record `ref` names, once the copy is known to be whole; nullopt when
  // the reference moved meanwhile.
  std::optional<MediaCommitLedger> ReadSlot(std::uint64_t ref) const;
  int TakeFreeSlot(int start);

  // 0 before the first publication; else version << kSlotBits | slot, the
  // version starting at 1 and raised by each publication.
  std::atomic<std::uint64_t> ref_{0};
  std::array<Slot, kSlots> slots_;
};

}  // namespace qv::video
