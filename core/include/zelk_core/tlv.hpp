// Record framing shared by the directory, the frame payloads and the control
// rings: an 8-byte head (u32 type, u32 length of the value that follows),
// the record occupying align16(8 + length) bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "region_format.hpp"

namespace zelk {

static_assert(std::endian::native == std::endian::little, "the region format is little-endian");

inline constexpr uint32_t kTlvStaticDir = 0x1000;
inline constexpr uint32_t kTlvFrameStream = 0x2000;
inline constexpr uint32_t kTlvControlUser = 0x3000;

struct TlvHeader {
    uint32_t type;
    uint32_t length;
};
static_assert(sizeof(TlvHeader) == 8);
static_assert(offsetof(TlvHeader, type) == 0);
static_assert(offsetof(TlvHeader, length) == 4);

// Record fields are read and written byte-wise: a record area may start at any
// offset a header names, and its bytes are not shared words of the protocol
// (a directory is fixed after creation; a frame is proven by its checksum).
inline uint32_t read_u32(const std::byte* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void write_u32(std::byte* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The walk rule for a record area of `length` bytes.  For every record of
// type `wanted` whose value lies inside the area, take(offset, value_length)
// is called with the record's offset in the area; it returns false to end the
// walk.  Other types are skipped; a record reaching past the end ends it.
template <class Take>
void walk_records(const std::byte* area, uint64_t length, uint32_t wanted, Take&& take) {
    uint64_t pos = 0;
    while (pos <= length && length - pos >= sizeof(TlvHeader)) {
        const uint32_t type = read_u32(area + pos);
        const uint32_t value_length = read_u32(area + pos + 4);
        if (pos + sizeof(TlvHeader) + value_length > length) return;
        if (type == wanted && !take(pos, value_length)) return;
        pos += align16(sizeof(TlvHeader) + uint64_t{value_length});
    }
}

}  // namespace zelk
