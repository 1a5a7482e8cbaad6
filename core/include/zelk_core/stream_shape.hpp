// What a stream's record is, beyond its elements: an opt-in block at the
// start of a stream's `extra` bytes that gives the record's shape (1 to 4
// dimensions, counted in items of the stream's dtype), for images an
// encoding, and the bytes from one row to the next.
//
//   0  4 bytes  tag "SHPE" (u32 0x45504853)   16 u32[4] dims; unused ones 0
//   4  u16      version = 1                   32 16 bytes encoding, ASCII,
//   6  u16      block bytes = 48                  NUL-padded; all NUL = none
//   8  u32      rank (1 to 4)
//   12 u32      row_stride: bytes from one index of the first dimension to
//               the next; 0 = tight (the product of the other dims × item)
//
// Bytes of `extra` after the block are the publisher's own.  A block whose
// tag, version, length or fields do not read as above is not one: the
// stream then simply has no shape, so `extra` bytes of other programs are
// never taken for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "directory.hpp"

namespace zelk {

namespace shape_block {
inline constexpr uint32_t kTag = 0x45504853;  // "SHPE" as stored
inline constexpr uint16_t kVersion = 1;
inline constexpr uint32_t kTagAt = 0;
inline constexpr uint32_t kVersionAt = 4;
inline constexpr uint32_t kLengthAt = 6;
inline constexpr uint32_t kRankAt = 8;
inline constexpr uint32_t kRowStrideAt = 12;
inline constexpr uint32_t kDimsAt = 16;
inline constexpr uint32_t kEncodingAt = 32;
inline constexpr uint32_t kEncodingBytes = 16;
inline constexpr uint32_t kBytes = 48;
inline constexpr uint32_t kMaxRank = 4;
static_assert(kDimsAt + 4 * kMaxRank == kEncodingAt);
static_assert(kEncodingAt + kEncodingBytes == kBytes);
}  // namespace shape_block

struct StreamShape {
    uint32_t rank = 0;
    std::array<uint32_t, shape_block::kMaxRank> dims{};
    std::string encoding;     // empty: no image encoding
    uint32_t row_stride = 0;  // 0: tight

    bool operator==(const StreamShape&) const = default;
};

// The bytes of one item of a dtype code; 0 for codes that name no type.
uint32_t dtype_item_bytes(uint32_t dtype_code);

// Why `shape` cannot describe records of items of `dtype_code`, in one line;
// empty when it can.  Checks the rank (1 to 4), positive dims, a known dtype,
// the encoding (one of image_encodings(), whose item type and channels the
// dtype and the dims must match: (h, w, c), or (h, w) for one channel) and a
// row stride of 0 or a multiple of the item at least one tight row (rank 2
// and more).
std::string shape_problem(const StreamShape& shape, uint32_t dtype_code);

// The encodings shape_problem accepts, comma-separated.
std::string_view image_encodings();

// The 48-byte block for a shape that shape_problem accepts.
std::string encode_shape(const StreamShape& shape);

// The shape a stream carries at the start of its `extra`: nothing when its
// extra holds no block of this version, or one that does not fit the
// stream's dtype.  The row stride comes back effective (tight filled in).
std::optional<StreamShape> stream_shape(const StreamDescriptor& stream);

// Bytes of one record of that shape: dims[0] × row stride (rank 1: dims[0]
// items).  The shape must come from stream_shape.
uint64_t shaped_record_bytes(const StreamShape& shape, uint32_t dtype_code);

}  // namespace zelk
