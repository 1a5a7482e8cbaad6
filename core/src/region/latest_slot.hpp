// The slot a consumer reads: the one the header's last_frame_number names.
//
// A consumer loads last_frame_number (acquire: the slot was stamped before
// the number named it), finds the slot inside the mapping, reads it, and
// afterwards checks that the publisher has not begun to rewrite it meanwhile
// ("still the latest").  Each caller keeps its own reasons for what it finds.
#pragma once

#include <cstdint>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/region_format.hpp>

namespace zelk {

struct LatestSlot {
    enum class Found {
        none,     // nothing published yet, or no slots
        outside,  // the slot the header names does not lie inside the mapping
        slot,
    };
    Found found = Found::none;
    uint32_t number = 0;  // last_frame_number as loaded
    uint32_t slots = 0;   // the header's slot count, loaded after it
    uint64_t offset = 0;  // of the slot header in the region
    FrameSlotHeader* slot = nullptr;
};

// The slot that last_frame_number names; `region` holds a valid header.
LatestSlot latest_slot(const RegionView& region);

// The payload_bytes bytes of payload that follow the slot's header, or null
// when they do not lie inside the mapping.
const std::byte* latest_payload(const RegionView& region, const LatestSlot& s,
                                uint32_t payload_bytes);

// After reading the slot's header fields and payload: whether the publisher
// has neither begun a frame in this slot nor republished it since
// latest_slot() looked, as far as `frame_id` (the frame_id read from the slot
// first) tells.  Orders every read before it with an acquire fence.
bool still_latest(const RegionHeader& h, const LatestSlot& s, uint64_t frame_id);

}  // namespace zelk
