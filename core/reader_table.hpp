// The reader table and the control rings: one 64-byte ReaderEntry and one
// control ring per reader slot.
//
// Entry i lies at readers_offset + i * reader_stride and ring i at
// control_offset + i * control_stride.  Ring i belongs to entry i: the holder
// of the entry is its only writer, the publisher its only reader.  Every
// address below is checked against the mapping, whatever the header says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "atomic.hpp"
#include "region_format.hpp"
#include "tlv.hpp"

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
    uint8_t reserved[32];
};
static_assert(sizeof(ReaderEntry) == kReaderStride);
static_assert(offsetof(ReaderEntry, reader_id) == 0x00);
static_assert(offsetof(ReaderEntry, heartbeat) == 0x08);
static_assert(offsetof(ReaderEntry, last_frame_seen) == 0x10);
static_assert(offsetof(ReaderEntry, in_use) == 0x18);
static_assert(offsetof(ReaderEntry, waiting) == 0x1C);
static_assert(offsetof(ReaderEntry, reserved) == 0x20);

// Head of a control ring; the data area of ring_capacity() bytes follows.
struct ControlRingHead {
    uint64_t read_pos;   // bytes consumed, free-running; stored only by the publisher
    uint64_t write_pos;  // bytes published, free-running; stored only by the holder
};
static_assert(sizeof(ControlRingHead) == 16);
static_assert(offsetof(ControlRingHead, read_pos) == 0x00);
static_assert(offsetof(ControlRingHead, write_pos) == 0x08);

inline constexpr uint32_t kRingHeadBytes = sizeof(ControlRingHead);

// ---- reader entries -------------------------------------------------------

// Entry i, or null when it does not lie inside the mapping.  A stride below
// the entry size would alias entries and gives none at all.
ReaderEntry* reader_entry_at(const RegionView& region, uint32_t readers_offset,
                             uint32_t reader_stride, uint32_t i);

// How many entries can lie inside the mapping: bounds every scan of the
// table, so that a forged reader_slots cannot make one run for billions of
// iterations.
uint32_t reader_entry_limit(const RegionView& region, uint32_t readers_offset,
                            uint32_t reader_stride);

// The first step of a claim: in_use 0 -> 1 by compare-and-swap.
inline bool try_take_entry(ReaderEntry& e) { return compare_exchange_seq_cst(e.in_use, 0u, 1u); }

// The rest of a claim: reader_id, then heartbeat, then readers_connected + 1.
void complete_claim(RegionHeader& header, ReaderEntry& e, uint64_t reader_id,
                    uint64_t heartbeat);

// Whether the entry is still held under `reader_id`.  The id is the entry's
// ownership token: release and reaping take it away before anything else.
inline bool entry_held_by(const ReaderEntry& e, uint64_t reader_id) {
    return reader_id != 0 && load_relaxed(e.reader_id) == reader_id &&
           load_relaxed(e.in_use) == 1;
}

// Frees an entry held under `reader_id` (release by its holder, or reaping):
// the token is taken by compare-and-swap of reader_id to 0, and only then are
// heartbeat, last_frame_seen and in_use cleared and readers_connected
// decremented.  False, with nothing written, when another release or reap
// took the entry first.  So no entry is ever counted twice or freed for
// another holder.
bool release_entry(RegionHeader& header, ReaderEntry& e, uint64_t reader_id);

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

// One entry as reported to the publisher and to inspectors.
struct ReaderSnapshot {
    uint64_t reader_id = 0;
    uint64_t heartbeat = 0;
    uint64_t last_frame_seen = 0;
    bool in_use = false;
    bool waiting = false;  // the holder sleeps waiting for a frame
};

// Every entry i < reader_slots that lies inside the mapping, in index order,
// read with plain loads and no consistency check.
std::vector<ReaderSnapshot> snapshot_entries(const RegionView& region, const RegionHeader& header,
                                             uint32_t readers_offset);

// ---- control rings --------------------------------------------------------

// cap = control_per_reader - 16, or 0 below 16.
inline constexpr uint32_t ring_capacity(uint32_t control_per_reader) {
    return control_per_reader >= kRingHeadBytes ? control_per_reader - kRingHeadBytes : 0;
}

// One ring as located in a mapping; `head` is null when there is none.
struct ControlRing {
    ControlRingHead* head = nullptr;
    std::byte* data = nullptr;
    uint32_t cap = 0;
};

// Ring i, or a ring without head when it does not lie inside the mapping or
// cannot carry any record.
ControlRing control_ring_at(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader, uint32_t i);

// How many rings can lie inside the mapping (0 when rings would overlap).
uint32_t control_ring_limit(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader);

// Bytes a record of `length` data bytes occupies: align16(8 + length).
inline constexpr uint64_t ring_record_size(uint64_t length) { return align16(8 + length); }

// Writes one record (the holder of the ring).  A record that would cross the
// end of the data area goes to offset 0 behind a padding record (or a bare
// skip of fewer than 8 bytes), and that padding is published even when the
// record is then refused for want of room.  True when the record was published.
bool ring_write(const ControlRing& ring, uint32_t type, const void* data, size_t length);

// Takes up to `budget` messages (the publisher), calling
// take(type, data, length) for each; returns the number taken.  Padding is
// stepped over.  A ring that cannot be read consistently (pending bytes
// beyond its capacity, a record crossing the end of the data area or passing
// write_pos) is reset to empty through read_pos alone.
template <class Take>
uint32_t ring_drain(const ControlRing& ring, uint32_t budget, Take&& take);

template <class Take>
uint32_t ring_drain(const ControlRing& ring, uint32_t budget, Take&& take) {
    if (ring.head == nullptr || ring.cap == 0) return 0;
    const uint64_t cap = ring.cap;
    uint64_t h = load_relaxed(ring.head->read_pos);  // only this side stores it
    // Acquire: the records below write_pos are visible before they are read.
    const uint64_t t = load_acquire(ring.head->write_pos);
    const uint64_t h0 = h;
    uint32_t taken = 0;
    const auto corrupt = [&] { h = t; };

    if (t - h > cap) {
        corrupt();
    }
    while (h != t && taken < budget) {
        uint64_t o = h % cap;
        if (cap - o < sizeof(TlvHeader)) {  // a bare skip to the end of the data area
            if (cap - o > t - h) {
                corrupt();
                break;
            }
            h += cap - o;
            o = 0;
            if (h == t) break;
        }
        const uint32_t type = read_u32(ring.data + o);
        const uint32_t length = read_u32(ring.data + o + 4);
        const uint64_t size = ring_record_size(length);
        if (o + size > cap) {
            if (type != 0 || cap - o > t - h) {
                corrupt();
                break;
            }
            h += cap - o;  // padding to the end of the data area
            continue;
        }
        if (size > t - h) {
            corrupt();
            break;
        }
        if (type != 0) {
            take(type, ring.data + o + sizeof(TlvHeader), length);
            ++taken;
        }
        h += size;
    }
    // Release: every record taken was copied before its space is handed back.
    if (h != h0) store_release(ring.head->read_pos, h);
    return taken;
}

}  // namespace zelk
