#include <algorithm>
#include <cstring>
#include <zelk_core/control_ring.hpp>

namespace zelk {

ControlRing control_ring_at(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader, uint32_t i) {
    const uint32_t cap = ring_capacity(control_per_reader);
    // No ring starts inside the header (an offset read while a new creation
    // had zeroed it).
    if (cap == 0 || control_offset < kHeaderBytes) return {};
    const uint64_t offset = uint64_t{control_offset} + uint64_t{control_stride} * i;
    std::byte* ring = region.span(offset, control_per_reader, alignof(ControlRingHead));
    if (ring == nullptr) return {};
    return ControlRing{reinterpret_cast<ControlRingHead*>(ring), ring + kRingHeadBytes, cap};
}

uint32_t control_ring_limit(const RegionView& region, uint32_t control_offset,
                            uint32_t control_stride, uint32_t control_per_reader) {
    if (ring_capacity(control_per_reader) == 0 || control_stride < control_per_reader ||
        control_offset < kHeaderBytes || !region.contains(control_offset, control_per_reader))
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
    // Relaxed: only the writer stores it, and the ring's writer lock
    // (reader_table.hpp) hands it from one writer to the next with acquire
    // and release.
    const uint64_t t = load_relaxed(ring.head->write_pos);
    if (length > cap) return false;
    const uint64_t rec = ring_record_size(length);
    if (t - h > cap || (t - h) + rec > cap) return false;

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
    store_release(ring.head->write_pos, t + room);
    if ((t + room - h) + rec > cap) return false;
    write_record(ring, 0, type, data, length);
    store_release(ring.head->write_pos, t + room + rec);
    return true;
}

}  // namespace zelk
