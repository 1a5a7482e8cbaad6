#include "region/latest_slot.hpp"

#include <atomic>
#include <zelk_core/atomic.hpp>

namespace zelk {

LatestSlot latest_slot(const RegionView& region) {
    const RegionHeader& h = *region.header();
    LatestSlot s;
    // Acquire: the slot was stamped before last_frame_number named it.
    s.number = load_acquire(h.last_frame_number);
    s.slots = load_relaxed(h.slots);
    uint32_t index;
    if (!reader_slot_choice(s.number, s.slots, index)) return s;
    s.offset = slot_offset(load_relaxed(h.frames_offset), load_relaxed(h.slot_stride), index);
    std::byte* bytes = region.span(s.offset, kSlotHeaderBytes, 8);
    if (bytes == nullptr) {
        s.found = LatestSlot::Found::outside;
        return s;
    }
    s.slot = reinterpret_cast<FrameSlotHeader*>(bytes);
    s.found = LatestSlot::Found::slot;
    return s;
}

const std::byte* latest_payload(const RegionView& region, const LatestSlot& s,
                                uint32_t payload_bytes) {
    return region.span(s.offset + kSlotHeaderBytes, payload_bytes);
}

bool still_latest(const RegionHeader& h, const LatestSlot& s, uint64_t frame_id) {
    // Acquire: every read of the slot above is done before the counter and
    // the frame_id are read again.  The publisher raises the counter, then
    // fences (release), before it writes into a slot, and a republication
    // stores frame_id 0 before it rewrites the header and a new frame_id
    // after; so a read that saw any byte of a later frame sees the raised
    // counter or another frame_id here.
    std::atomic_thread_fence(std::memory_order_acquire);
    return load_relaxed(h.frame_counter) - s.number < s.slots &&
           load_relaxed(s.slot->frame_id) == frame_id;
}

}  // namespace zelk
