// The control rings: one per reader slot, ring i at control_offset +
// i * control_stride, a 16-byte head and then the data area.  Ring i belongs
// to reader entry i: the holder of the entry is its only writer, the
// publisher its only reader.  Every address below is checked against the
// mapping, whatever the header says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "atomic.hpp"
#include "region_format.hpp"
#include "tlv.hpp"

namespace zelk {

// Head of a control ring; the data area of ring_capacity() bytes follows.
struct ControlRingHead {
    uint64_t read_pos;   // bytes consumed, free-running; stored only by the publisher
    uint64_t write_pos;  // bytes published, free-running; stored only by the holder
};
static_assert(sizeof(ControlRingHead) == 16);
static_assert(offsetof(ControlRingHead, read_pos) == 0x00);
static_assert(offsetof(ControlRingHead, write_pos) == 0x08);

inline constexpr uint32_t kRingHeadBytes = sizeof(ControlRingHead);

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
