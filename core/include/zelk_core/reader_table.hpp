// The reader table: one 64-byte ReaderEntry per reader slot, entry i at
// readers_offset + i * reader_stride.  The holder of entry i is the only
// writer of control ring i (control_ring.hpp).  Every address below is
// checked against the mapping, whatever the header says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "atomic.hpp"
#include "region_format.hpp"

namespace zelk {

struct ReaderEntry {
    uint64_t reader_id;        // chosen by the holder at its claim; 0 when free
    uint64_t heartbeat;        // steady clock ns at the holder's last sign of life
    uint64_t last_frame_seen;  // frame_id of the last frame the holder read
    uint32_t in_use;           // 0 free, 1 held
    // Non-zero while the holder counts itself in the header's
    // waiting_consumers: the holder's wait tag (wait_tag below).  Whoever
    // swaps a non-zero mark to 0 takes that share out of the count, so a
    // holder killed while waiting leaves nothing behind once its entry is
    // released or reaped.
    uint32_t waiting;
    // The control ring's writer lock: 0 when nobody writes ring i, else the
    // writer's key, (pid << 32) | a number that tells the writer's Client
    // apart from the others of its process.  Held only around one ring write.
    uint64_t ring_writer;
    // The holder's reader_id once it holds the lock over this entry's bytes
    // (entry_lock.hpp); anything else means its holder took no lock.
    uint64_t lock_owner;
    uint8_t reserved_30[16];
};
static_assert(sizeof(ReaderEntry) == kReaderStride);
static_assert(offsetof(ReaderEntry, reader_id) == 0x00);
static_assert(offsetof(ReaderEntry, heartbeat) == 0x08);
static_assert(offsetof(ReaderEntry, last_frame_seen) == 0x10);
static_assert(offsetof(ReaderEntry, in_use) == 0x18);
static_assert(offsetof(ReaderEntry, waiting) == 0x1C);
static_assert(offsetof(ReaderEntry, ring_writer) == 0x20);
static_assert(offsetof(ReaderEntry, lock_owner) == 0x28);
static_assert(offsetof(ReaderEntry, reserved_30) == 0x30);

// Entry i, or null when it does not lie inside the mapping.  A stride below
// the entry size would alias entries and gives none at all.
ReaderEntry* reader_entry_at(const RegionView& region, uint32_t readers_offset,
                             uint32_t reader_stride, uint32_t i);

// How many entries can lie inside the mapping.
uint32_t reader_entry_limit(const RegionView& region, uint32_t readers_offset,
                            uint32_t reader_stride);

// Where a table lies: its offset, the stride of its entries and how many
// entries it has.
struct TableGeometry {
    uint32_t readers_offset;
    uint32_t stride;
    uint32_t slots;
};

// The one scan of the table: visit(i, entry) for each entry i < slots that
// lies inside the mapping, in index order, until visit returns false.  The
// scan is bounded by what fits in the mapping, so that a forged slot count
// cannot make it run for billions of iterations nor a forged stride leave
// the mapping.
template <class Visit>
void for_each_entry(const RegionView& region, const TableGeometry& table, Visit&& visit) {
    const uint32_t count =
        std::min(table.slots, reader_entry_limit(region, table.readers_offset, table.stride));
    for (uint32_t i = 0; i < count; ++i) {
        ReaderEntry* e = reader_entry_at(region, table.readers_offset, table.stride, i);
        if (e == nullptr || !visit(i, *e)) return;
    }
}

// The scan of the table the live header describes: reader_stride and
// reader_slots are read once from it.
template <class Visit>
void for_each_entry(const RegionView& region, const RegionHeader& header, uint32_t readers_offset,
                    Visit&& visit) {
    const uint32_t stride = load_relaxed(header.reader_stride);
    const uint32_t slots = load_relaxed(header.reader_slots);
    for_each_entry(region, TableGeometry{readers_offset, stride, slots},
                   std::forward<Visit>(visit));
}

// The first step of a claim: in_use 0 -> 1 by compare-and-swap.
inline bool try_take_entry(ReaderEntry& e) { return compare_exchange_seq_cst(e.in_use, 0u, 1u); }

// The rest of a claim: readers_connected + 1, then reader_id 0 -> `reader_id`
// by compare-and-swap (the commit), then heartbeat.  False, with the count
// taken back, when the commit finds another holder's id: the entry was freed
// under this claim (by a re-creation, or by a publisher that gave the claim
// up for dead) and claimed again.  An entry freed under the claim and not
// yet taken again is taken back.  Counting before the commit means that
// every committed id has been counted, so the one release or reap that takes
// the id away can always count it off: readers_connected never drops below
// the number of holders, and returns to it once every claim has finished.
bool complete_claim(RegionHeader& header, ReaderEntry& e, uint64_t reader_id, uint64_t heartbeat);

// Whether the entry is still held under `reader_id`.  The id is the entry's
// ownership token: release and reaping take it away before anything else.
inline bool entry_held_by(const ReaderEntry& e, uint64_t reader_id) {
    return reader_id != 0 && load_relaxed(e.reader_id) == reader_id && load_relaxed(e.in_use) == 1;
}

// Frees an entry held under `reader_id` (release by its holder, or reaping):
// the token is taken by compare-and-swap of reader_id to 0, and only then are
// heartbeat, last_frame_seen and in_use cleared and readers_connected
// decremented.  False, with nothing written, when another release or reap
// took the entry first.  So no entry is ever counted twice or freed for
// another holder.
bool release_entry(RegionHeader& header, ReaderEntry& e, uint64_t reader_id);

// readers_connected - 1, never below 0 (a count that a killed consumer or a
// hostile writer left too low must not wrap round).
void count_reader_off(RegionHeader& header);

// Takes the ring's writer lock for `key`, waiting a bounded time (the holder
// writes one record, a few microseconds) for a holder to let go.  False when
// the lock stayed taken: its holder is descheduled, or died holding it (the
// publisher's reaping breaks such a lock once its process is gone).
bool lock_ring(ReaderEntry& e, uint64_t key);
// Lets go of the lock, if `key` still holds it.
void unlock_ring(ReaderEntry& e, uint64_t key);

// The waiting mark a holder stores: derived from its reader_id, never 0, so
// that a holder whose entry was taken away cannot clear its successor's mark.
inline constexpr uint32_t wait_tag(uint64_t reader_id) {
    const auto tag = static_cast<uint32_t>(reader_id ^ (reader_id >> 32));
    return tag != 0 ? tag : 1;
}

// The holder counts itself in waiting_consumers: mark, then add.  False, with
// nothing changed, when the entry already carries a mark.
bool mark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag);
// The holder takes itself out again; nothing when its mark is gone (the entry
// was released or reaped meanwhile, and the count with it).
void unmark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag);

// Whether an entry's holder lives, as its lock tells (entry_lock.hpp).
enum class Liveness : uint8_t {
    unknown,  // the entry is free, or its holder took no lock
    alive,
    dead,  // the holder took the lock and its process has ended
};

// One entry as reported to the publisher and to inspectors.
struct ReaderSnapshot {
    uint64_t reader_id = 0;
    uint64_t heartbeat = 0;
    uint64_t last_frame_seen = 0;
    bool in_use = false;
    bool waiting = false;  // the holder sleeps waiting for a frame
    Liveness alive = Liveness::unknown;
};

// One entry, read with plain loads and no consistency check.
ReaderSnapshot snapshot_of(const ReaderEntry& e);

}  // namespace zelk
