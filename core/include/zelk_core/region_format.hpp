// The region as a whole: its header, the placement of its five areas and the
// tests with which a reader accepts a header.
//
//   [0, 128)                         RegionHeader
//   [static_offset, +static_cap)     stream directory      (directory.hpp)
//   [readers_offset, +64 * R)        reader table          (reader_table.hpp)
//   [control_offset, +R * stride)    control rings         (reader_table.hpp)
//   [frames_offset, +S * stride)     frame slots           (frame_format.hpp)
//
// All integers are little-endian; offsets count from the first byte of the
// region and nothing in it is a pointer.  The format (version 2.0), with the
// rules by which processes share it, is described in full in
// docs/region-format.md; these headers give its byte maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "atomic.hpp"

namespace zelk {

inline constexpr uint64_t kMagic = 0x514F4C415F53484DULL;  // "QOLA_SHM" read high to low
inline constexpr uint32_t kVersionMajor = 2;
inline constexpr uint32_t kVersionMinor = 0;
inline constexpr uint32_t kEndianTag = 0x01020304;

inline constexpr uint32_t kHeaderBytes = 128;
inline constexpr uint32_t kStaticOffset = 128;
inline constexpr uint32_t kReaderStride = 64;
inline constexpr uint32_t kSlotHeaderBytes = 64;
inline constexpr uint64_t kMaxRegionBytes = 0xFFFFFFFFULL;

inline constexpr uint64_t align64(uint64_t x) { return (x + 63) & ~uint64_t{63}; }
inline constexpr uint64_t align16(uint64_t x) { return (x + 15) & ~uint64_t{15}; }

// The values of RegionHeader::relayed_origin.
enum class RelayedOrigin : uint32_t {
    none = 0,       // not relayed: the publisher is the origin
    alive = 1,      // relayed from a region that a live publisher holds
    not_alive = 2,  // relayed from a region that none holds, or that the relay cannot reach
};

struct RegionHeader {
    uint64_t magic;
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t endian_tag;
    uint32_t reserved_14;
    uint64_t session_id;
    uint32_t static_gen;
    uint32_t reserved_24;
    uint64_t static_hash;
    uint32_t static_offset;
    uint32_t static_bytes_cap;
    uint32_t static_size;
    uint32_t slots;
    uint32_t slot_stride;
    uint32_t frames_offset;
    uint32_t frame_bytes_cap;
    uint32_t reader_slots;
    uint32_t reader_stride;
    uint32_t readers_offset;
    uint32_t control_offset;
    uint32_t control_per_reader;
    uint32_t control_stride;
    // Set by a publisher that relays frames from another region (zelk-bridge
    // recv): whether the publisher of the region they come from lives.  0
    // for every other publisher, whose own lock is the whole answer.
    uint32_t relayed_origin;
    uint64_t frame_seq;
    uint32_t last_frame_number;
    uint32_t readers_connected;
    uint32_t frame_counter;
    // Consumers sleeping on last_frame_number (client.hpp, wait_for_frame): the
    // publisher makes its wake-up call only when this is not 0.  A process that
    // knows nothing of waiting leaves it 0 and never wakes anyone; waiters then
    // find new frames by re-checking on their own.
    uint32_t waiting_consumers;
};

static_assert(sizeof(RegionHeader) == kHeaderBytes);
static_assert(offsetof(RegionHeader, magic) == 0x00);
static_assert(offsetof(RegionHeader, version_major) == 0x08);
static_assert(offsetof(RegionHeader, version_minor) == 0x0C);
static_assert(offsetof(RegionHeader, endian_tag) == 0x10);
static_assert(offsetof(RegionHeader, reserved_14) == 0x14);
static_assert(offsetof(RegionHeader, session_id) == 0x18);
static_assert(offsetof(RegionHeader, static_gen) == 0x20);
static_assert(offsetof(RegionHeader, reserved_24) == 0x24);
static_assert(offsetof(RegionHeader, static_hash) == 0x28);
static_assert(offsetof(RegionHeader, static_offset) == 0x30);
static_assert(offsetof(RegionHeader, static_bytes_cap) == 0x34);
static_assert(offsetof(RegionHeader, static_size) == 0x38);
static_assert(offsetof(RegionHeader, slots) == 0x3C);
static_assert(offsetof(RegionHeader, slot_stride) == 0x40);
static_assert(offsetof(RegionHeader, frames_offset) == 0x44);
static_assert(offsetof(RegionHeader, frame_bytes_cap) == 0x48);
static_assert(offsetof(RegionHeader, reader_slots) == 0x4C);
static_assert(offsetof(RegionHeader, reader_stride) == 0x50);
static_assert(offsetof(RegionHeader, readers_offset) == 0x54);
static_assert(offsetof(RegionHeader, control_offset) == 0x58);
static_assert(offsetof(RegionHeader, control_per_reader) == 0x5C);
static_assert(offsetof(RegionHeader, control_stride) == 0x60);
static_assert(offsetof(RegionHeader, relayed_origin) == 0x64);
static_assert(offsetof(RegionHeader, frame_seq) == 0x68);
static_assert(offsetof(RegionHeader, last_frame_number) == 0x70);
static_assert(offsetof(RegionHeader, readers_connected) == 0x74);
static_assert(offsetof(RegionHeader, frame_counter) == 0x78);
static_assert(offsetof(RegionHeader, waiting_consumers) == 0x7C);

// The placement of every area, as the publisher computes it from the
// requested geometry.  Every field fits the 32-bit header field it goes to.
struct Layout {
    uint32_t static_bytes_cap;
    uint32_t readers_offset;
    uint32_t control_offset;
    uint32_t control_stride;
    uint32_t frames_offset;
    uint32_t slot_stride;
    uint64_t total;
};

// slots S, reader slots R, static capacity M, frame payload capacity F and
// control ring size K.  Computed in exact 64-bit arithmetic; nothing when the
// region would reach 2^32 bytes or a header field would not fit 32 bits.
std::optional<Layout> compute_layout(uint32_t slots, uint32_t reader_slots, uint32_t static_cap,
                                     uint32_t frame_bytes_cap, uint32_t control_per_reader);

// A mapped region as every role sees it: a base address and the number of
// bytes that may be touched.  Whatever a header says, no access leaves
// [base, base + size).
struct RegionView {
    std::byte* base = nullptr;
    uint64_t size = 0;

    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
    // The header, or null when not even the header is mapped.
    RegionHeader* header() const {
        return base != nullptr && size >= kHeaderBytes ? reinterpret_cast<RegionHeader*>(base)
                                                       : nullptr;
    }
    // Address of [offset, offset + length) when it lies inside the mapping
    // and offset is a multiple of align; null otherwise.
    std::byte* span(uint64_t offset, uint64_t length, uint64_t align = 1) const {
        return base != nullptr && contains(offset, length) && offset % align == 0 ? base + offset
                                                                                  : nullptr;
    }
};

// Identity test: magic, version 2.0 (major and minor each equal) and endian tag.
bool header_identity_ok(const RegionHeader& h);
// Layout test: the offsets and strides a consumer needs are non-zero.
bool header_layout_ok(const RegionHeader& h);
// Region size that the header declares: frames_offset + slots * slot_stride.
uint64_t header_region_size(const RegionHeader& h);

// The header report that every role's get_header_info returns.
struct HeaderReport {
    uint64_t magic;
    uint32_t version_major;
    uint32_t version_minor;
    uint64_t session_id;
    uint32_t slots;
    uint32_t frame_bytes_cap;
    uint32_t reader_slots;
    uint32_t control_per_reader;
    uint64_t frame_seq;
    uint32_t readers_connected;
};

// Reads the report from a mapped header; applies no test.
HeaderReport read_header_report(const RegionHeader& h);

}  // namespace zelk
