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
#include "tlv.hpp"

namespace zelk {

struct FrameSlotHeader {
    uint64_t session_id;
    uint64_t frame_id;  // frame_seq right after this frame's publication; 0 = none
    double sim_time;
    uint32_t payload_bytes;
    uint32_t tlv_count;
    uint32_t checksum;  // fold32(fnv1a64(payload[0, payload_bytes)))
    uint32_t reserved_24;
    // The steady clock (ns) at the frame's publication; 0 from a publisher
    // that does not say.  For reports of a frame's age only.
    uint64_t published_ns;
    uint8_t reserved_30[16];
};
static_assert(sizeof(FrameSlotHeader) == kSlotHeaderBytes);
static_assert(offsetof(FrameSlotHeader, session_id) == 0x00);
static_assert(offsetof(FrameSlotHeader, frame_id) == 0x08);
static_assert(offsetof(FrameSlotHeader, sim_time) == 0x10);
static_assert(offsetof(FrameSlotHeader, payload_bytes) == 0x18);
static_assert(offsetof(FrameSlotHeader, tlv_count) == 0x1C);
static_assert(offsetof(FrameSlotHeader, checksum) == 0x20);
static_assert(offsetof(FrameSlotHeader, reserved_24) == 0x24);
static_assert(offsetof(FrameSlotHeader, published_ns) == 0x28);
static_assert(offsetof(FrameSlotHeader, reserved_30) == 0x30);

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

// Offset of frame slot i; 64-bit, so a forged stride cannot wrap it.
inline constexpr uint64_t slot_offset(uint32_t frames_offset, uint32_t slot_stride, uint32_t i) {
    return uint64_t{frames_offset} + uint64_t{slot_stride} * i;
}

// The writer's choice, from the previous value c of frame_counter: slot
// c mod slots, frame_number c + 1 (wrapping in 32 bits).
struct WriterSlot {
    uint32_t index;
    uint32_t frame_number;
};
inline constexpr WriterSlot writer_slot_choice(uint32_t previous_counter, uint32_t slots) {
    return WriterSlot{previous_counter % slots, previous_counter + 1};
}

// The reader's choice from last_frame_number n: no frame when n is 0, else
// slot (n - 1) mod slots.  Agrees with the writer's choice across the wrap.
inline constexpr bool reader_slot_choice(uint32_t last_frame_number, uint32_t slots,
                                         uint32_t& index) {
    if (last_frame_number == 0 || slots == 0) return false;
    index = (last_frame_number - 1) % slots;
    return true;
}

// fold32(fnv1a64(payload[0, n))); 0x67F80C33 for an empty payload.
uint32_t frame_checksum(const std::byte* payload, uint64_t n);

// Writes the 24-byte head of a frame stream record at `at`: type, length,
// stream_id, elem_count, data_bytes, reserved 0.
void write_frame_head(std::byte* at, uint32_t stream_id, uint32_t elem_count, uint32_t data_bytes);

// Writes one frame stream record at `at`: the head, then the data.  The
// padding is not written.
void write_frame_record(std::byte* at, uint32_t stream_id, uint32_t elem_count, const void* data,
                        uint32_t data_bytes);

// Publishes a slot whose payload holds `payload_bytes` bytes of `tlv_count`
// records and has the frame checksum `checksum` (computed before, so that
// frame_seq runs ahead of the readable frame only for the few stores here),
// in the order readers rely on: frame_seq fetch-add, payload_bytes and
// tlv_count, session_id, sim_time, checksum, then the release stores of the
// slot's frame_id and the header's last_frame_number; last, wakes the
// consumers waiting for a frame, if any (wake.hpp).  Returns frame_id.  A republication
// (the slot already holds this frame, published before) first stores
// frame_id 0, so that a reader that read the header while it was being
// rewritten sees the frame_id change and drops what it read.
uint64_t publish_slot(RegionHeader& header, FrameSlotHeader& slot, uint32_t payload_bytes,
                      uint32_t tlv_count, double sim_time, uint32_t frame_number, uint32_t checksum,
                      bool republication = false);

// One frame stream record found by the payload walk.
struct FrameRecord {
    uint32_t stream_id;
    uint32_t elem_count;
    uint32_t data_bytes;
    uint64_t data_offset;  // from the payload start
};

// The walk of a payload of `payload_bytes` bytes: take(record) for every
// stream record, which returns false to end the walk.  A record whose length
// is below 16, or whose data would pass the payload end, ends the walk;
// records of other types are skipped.
template <class Take>
void walk_frame_records(const std::byte* payload, uint64_t payload_bytes, Take&& take) {
    walk_records(payload, payload_bytes, kTlvFrameStream, [&](uint64_t pos, uint32_t length) {
        if (length < rec::kMinValueLength) return false;
        const std::byte* r = payload + pos;
        const uint32_t data_bytes = read_u32(r + rec::kDataBytes);
        // Bounded by the payload end, not by the record's own length.
        if (data_bytes > payload_bytes - pos - rec::kData) return false;
        return take(FrameRecord{read_u32(r + rec::kStreamId), read_u32(r + rec::kElemCount),
                                data_bytes, pos + rec::kData});
    });
}

}  // namespace zelk
