// Frame slots and the frame stream record.
//
// Slot i lies at frames_offset + i * slot_stride: a 64-byte FrameSlotHeader,
// then a payload of frame_bytes_cap bytes holding frame stream records:
//
//   0  u32 type = 0x2000     12 u32 elem_count
//   4  u32 length = 16 + n   16 u32 data_bytes (n)
//   8  u32 stream_id         20 u32 reserved (0)
//   24 n data bytes, then padding to a multiple of 16 (never written)
#pragma once

#include <cstddef>
#include <cstdint>

#include "region_format.hpp"

namespace zelk {

struct FrameSlotHeader {
    uint64_t session_id;
    uint64_t frame_id;  // frame_seq right after this frame's publication; 0 = none
    double sim_time;
    uint32_t payload_bytes;
    uint32_t tlv_count;
    uint32_t checksum;  // fold32(fnv1a64(payload[0, payload_bytes)))
    uint8_t reserved[28];
};
static_assert(sizeof(FrameSlotHeader) == kSlotHeaderBytes);
static_assert(offsetof(FrameSlotHeader, session_id) == 0x00);
static_assert(offsetof(FrameSlotHeader, frame_id) == 0x08);
static_assert(offsetof(FrameSlotHeader, sim_time) == 0x10);
static_assert(offsetof(FrameSlotHeader, payload_bytes) == 0x18);
static_assert(offsetof(FrameSlotHeader, tlv_count) == 0x1C);
static_assert(offsetof(FrameSlotHeader, checksum) == 0x20);
static_assert(offsetof(FrameSlotHeader, reserved) == 0x24);

namespace rec {
inline constexpr uint32_t kStreamId = 8;
inline constexpr uint32_t kElemCount = 12;
inline constexpr uint32_t kDataBytes = 16;
inline constexpr uint32_t kReserved = 20;
inline constexpr uint32_t kData = 24;
inline constexpr uint32_t kMinValueLength = kData - 8;  // 16
}  // namespace rec

// Bytes a frame stream record of n data bytes occupies: align16(24 + n).
inline constexpr uint64_t frame_record_size(uint64_t data_bytes) {
    return align16(rec::kData + data_bytes);
}

}  // namespace zelk
