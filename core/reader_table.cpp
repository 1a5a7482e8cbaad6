/*
 * Locates reader entries and control rings inside a mapped region and keeps the shared counts in
 * step with the entries. Offsets and strides may come from a live header, so an address passes the
 * region's bounds check before it is used as a pointer. An entry goes from a taken in_use through
 * complete_claim and any waits to release_entry; where holder and publisher race, the swap of an
 * id or a mark decides who adjusts the count. ring_write is the holder's half of a ring, and
 * ring_drain the publisher's.
 */
#include "reader_table.hpp"

#include <algorithm>
#include <cstring>

namespace zelk {

ReaderEntry* reader_entry_at(const RegionView& region, uint32_t readers_offset,
                             uint32_t reader_stride, uint32_t i) {
    if (reader_stride < sizeof(ReaderEntry)) return nullptr;
    // Widened before multiplying: even with all three values at their 32-bit maximum the sum stays
    // below 2^64.
    const uint64_t offset = uint64_t{readers_offset} + uint64_t{reader_stride} * i;
    return reinterpret_cast<ReaderEntry*>(
        region.span(offset, sizeof(ReaderEntry), alignof(ReaderEntry)));
}

uint32_t reader_entry_limit(const RegionView& region, uint32_t readers_offset,
                            uint32_t reader_stride) {
    if (reader_stride < sizeof(ReaderEntry) || !region.contains(readers_offset, sizeof(ReaderEntry)))
        return 0;
    // The last entry needs only its own 64 bytes, not a full stride, hence the + 1. With size
    // 4096, offset 3840 and stride 128: 192 / 128 + 1 = 2 entries.
    const uint64_t fit = (region.size - readers_offset - sizeof(ReaderEntry)) / reader_stride + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(fit, UINT32_MAX));
}

// Needs in_use already taken by try_take_entry and a non-zero reader_id, since release_entry
// refuses 0.
void complete_claim(RegionHeader& header, ReaderEntry& e, uint64_t reader_id,
                    uint64_t heartbeat) {
    store_relaxed(e.reader_id, reader_id);
    store_relaxed(e.heartbeat, heartbeat);
    fetch_add_seq_cst(header.readers_connected, 1u);
}

bool release_entry(RegionHeader& header, ReaderEntry& e, uint64_t reader_id) {
    // Without the test for 0, swapping 0 for 0 would succeed on a free entry and count off a
    // reader that is not there.
    if (reader_id == 0 || !compare_exchange_seq_cst(e.reader_id, reader_id, 0)) return false;
    store_relaxed(e.heartbeat, 0ULL);
    store_relaxed(e.last_frame_seen, 0ULL);
    // A holder that died waiting still counts in waiting_consumers: its mark
    // carries that share, and whoever swaps the mark away subtracts it.
    if (exchange_seq_cst(e.waiting, 0u) != 0) fetch_sub_seq_cst(header.waiting_consumers, 1u);
    // Last of the entry's fields: while in_use is 1 no new claimer gets in, so the clearing above
    // cannot wipe a successor's values.
    store_release(e.in_use, 0u);
    fetch_sub_seq_cst(header.readers_connected, 1u);
    return true;
}

bool mark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag) {
    if (!compare_exchange_seq_cst(e.waiting, 0u, tag)) return false;
    // Seq_cst read-modify-write: the add is ordered before the waiter's next
    // load of last_frame_number (the publisher's side is its fence).
    fetch_add_seq_cst(header.waiting_consumers, 1u);
    return true;
}

void unmark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag) {
    // Races with the exchange in release_entry: only one of the two finds the mark, so the share
    // is subtracted once.
    if (compare_exchange_seq_cst(e.waiting, tag, 0u)) fetch_sub_seq_cst(header.waiting_consumers, 1u);
}

std::vector<ReaderSnapshot> snapshot_entries(const RegionView& region, const RegionHeader& header,
                                             uint32_t readers_offset) {
    std::vector<ReaderSnapshot> readers;
    const uint32_t limit =
        reader_entry_limit(region, readers_offset, load_relaxed(header.reader_stride));
    // Slots and stride are reloaded each round and may change meanwhile; limit and the null check
    // still bound the scan.
    for (uint32_t i = 0; i < load_relaxed(header.reader_slots) && i < limit; ++i) {
        const ReaderEntry* e =
            reader_entry_at(region, readers_offset, load_relaxed(header.reader_stride), i);
        if (e == nullptr) break;
        readers.push_back(ReaderSnapshot{load_relaxed(e->reader_id), load_relaxed(e->heartbeat),
                                         load_relaxed(e->last_frame_seen),
                                         load_relaxed(e->in_use) != 0,
                                         load_relaxed(e->waiting) != 0});
    }
    return readers;
}

ControlRing control_ring_at(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader, uint32_t i) {
    const uint32_t cap = ring_capacity(control_per_reader);
    if (cap == 0) return {};
    const uint64_t offset = uint64_t{control_offset} + uint64_t{control_stride} * i;
    // The span covers head and data area together, so offsets below cap stay inside the mapping.
    std::byte* ring = region.span(offset, control_per_reader, alignof(ControlRingHead));
    if (ring == nullptr) return {};
    return ControlRing{reinterpret_cast<ControlRingHead*>(ring), ring + kRingHeadBytes, cap};
}

uint32_t control_ring_limit(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader) {
    // A non-zero capacity also makes control_stride non-zero here, so the division below is
    // defined.
    if (ring_capacity(control_per_reader) == 0 || control_stride < control_per_reader ||
        !region.contains(control_offset, control_per_reader))
        return 0;
    const uint64_t fit = (region.size - control_offset - control_per_reader) / control_stride + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(fit, UINT32_MAX));
}

namespace {
void write_record(const ControlRing& ring, uint64_t offset, uint32_t type, const void* data,
                  size_t length) {
    write_u32(ring.data + offset, type);
    write_u32(ring.data + offset + 4, static_cast<uint32_t>(length));
    if (length != 0) std::memcpy(ring.data + offset + sizeof(TlvHeader), data, length);
}
}  // namespace

bool ring_write(const ControlRing& ring, uint32_t type, const void* data, size_t length) {
    if (ring.head == nullptr || ring.cap == 0) return false;
    const uint64_t cap = ring.cap;
    // Acquire: space the reader handed back is no longer being read.
    const uint64_t h = load_acquire(ring.head->read_pos);
    const uint64_t t = load_relaxed(ring.head->write_pos);  // only this side stores it
    // Tested before rounding up, where a huge length would wrap to a small record size.
    if (length > cap) return false;
    const uint64_t rec = ring_record_size(length);
    if (t - h > cap || (t - h) + rec > cap) return false;

    // Example: cap 112, h 64, t 96, length 20 gives rec 32 but room 16. Padding fills offset 96,
    // the record goes to 0 and write_pos ends at 144.
    const uint64_t o = t % cap;
    const uint64_t room = cap - o;
    if (room >= rec) {
        write_record(ring, o, type, data, length);
        // Release: the record is visible before the position that covers it.
        store_release(ring.head->write_pos, t + rec);
        return true;
    }
    // The record starts over at offset 0; the rest of the data area is padding.
    if (room >= sizeof(TlvHeader)) {
        write_u32(ring.data + o, 0);
        write_u32(ring.data + o + 4, static_cast<uint32_t>(room - sizeof(TlvHeader)));
    }
    // Published before the room check so that a retry can succeed. With cap 112, h = t = 96 and
    // rec 112, the record is refused now, but once the reader has stepped over the padding both
    // positions are 112 and it fits at offset 0.
    store_release(ring.head->write_pos, t + room);
    if ((t + room - h) + rec > cap) return false;
    write_record(ring, 0, type, data, length);
    store_release(ring.head->write_pos, t + room + rec);
    return true;
}

}  // namespace zelk
