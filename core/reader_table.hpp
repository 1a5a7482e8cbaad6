// The reader table and the control rings: one 64-byte ReaderEntry and one
// control ring per reader slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "region_format.hpp"

namespace zelk {

struct ReaderEntry {
    uint64_t reader_id;        // chosen by the holder at its claim; 0 when free
    uint64_t heartbeat;        // steady clock ns at the holder's last sign of life
    uint64_t last_frame_seen;  // frame_id of the last frame the holder read
    uint32_t in_use;           // 0 free, 1 held
    uint8_t reserved[36];
};
static_assert(sizeof(ReaderEntry) == kReaderStride);
static_assert(offsetof(ReaderEntry, reader_id) == 0x00);
static_assert(offsetof(ReaderEntry, heartbeat) == 0x08);
static_assert(offsetof(ReaderEntry, last_frame_seen) == 0x10);
static_assert(offsetof(ReaderEntry, in_use) == 0x18);
static_assert(offsetof(ReaderEntry, reserved) == 0x1C);

// Head of a control ring; the data area of ring_capacity() bytes follows.
struct ControlRingHead {
    uint64_t read_pos;   // bytes consumed, free-running; stored only by the publisher
    uint64_t write_pos;  // bytes published, free-running; stored only by the holder
};
static_assert(sizeof(ControlRingHead) == 16);
static_assert(offsetof(ControlRingHead, read_pos) == 0x00);
static_assert(offsetof(ControlRingHead, write_pos) == 0x08);

inline constexpr uint32_t kRingHeadBytes = sizeof(ControlRingHead);

}  // namespace zelk
