/*
 * Checks, stores and reads back the shape of a stream's records. The shape travels as a fixed-size
 * block at the start of the stream's extra bytes: encode_shape builds it, and stream_shape parses
 * it and puts the result through shape_problem, so a decoded shape obeys the same rules as a
 * checked one. The checks return an empty string for a good shape and a message otherwise. All
 * sizes are computed in 64 bits and refused above UINT32_MAX.
 */
#include <cstring>
#include <zelk_core/codes.hpp>
#include <zelk_core/stream_shape.hpp>
#include <zelk_core/tlv.hpp>

namespace zelk {

namespace {

struct Encoding {
    std::string_view name;
    uint32_t dtype_code;
    uint32_t channels;
};

constexpr Encoding kEncodings[] = {
    {"rgb8", kDtU8, 3},  {"bgr8", kDtU8, 3},    {"rgba8", kDtU8, 4},  {"bgra8", kDtU8, 4},
    {"mono8", kDtU8, 1}, {"mono16", kDtU16, 1}, {"32FC1", kDtF32, 1},
};

const Encoding* find_encoding(std::string_view name) {
    for (const Encoding& e : kEncodings) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Copies the bytes instead of casting the pointer, so p need not be aligned; the value is taken in
// the host's byte order.
uint16_t read_u16(const std::byte* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes of one index of the first dimension, without padding; past
// UINT32_MAX it stops growing (no record is that large), so that the product
// of up to four 32-bit numbers never wraps.
uint64_t tight_row_bytes(const StreamShape& shape, uint32_t item) {
    // With dims (480, 640, 3) and 1-byte items this gives 640 * 3 = 1920; with rank 1 the loop
    // does not run and a row is one item.
    uint64_t row = item;
    for (uint32_t i = 1; i < shape.rank && row <= UINT32_MAX; ++i) row *= shape.dims[i];
    return row;
}

std::string encoding_problem(const StreamShape& shape, uint32_t dtype_code) {
    const Encoding* e = find_encoding(shape.encoding);
    if (e == nullptr) {
        return "unknown encoding '" + shape.encoding +
               "' (known: " + std::string(image_encodings()) + ")";
    }
    if (dtype_code != e->dtype_code) {
        return "encoding " + shape.encoding + " needs dtype " +
               std::string(dtype_name(e->dtype_code));
    }
    // A single-channel encoding may leave out the channel dimension: mono8 takes (480, 640) or
    // (480, 640, 1), while rgb8 takes only (480, 640, 3).
    const bool fits =
        (shape.rank == 3 && shape.dims[2] == e->channels) || (shape.rank == 2 && e->channels == 1);
    if (!fits) {
        return "encoding " + shape.encoding + " needs the shape (height, width, " +
               std::to_string(e->channels) + ")" + (e->channels == 1 ? " or (height, width)" : "");
    }
    return {};
}

}  // namespace

uint32_t dtype_item_bytes(uint32_t dtype_code) {
    switch (dtype_code) {
        case kDtBool:
        case kDtI8:
        case kDtU8: return 1;
        case kDtI16:
        case kDtU16:
        case kDtF16:
        case kDtBf16: return 2;
        case kDtI32:
        case kDtU32:
        case kDtF32: return 4;
        case kDtI64:
        case kDtU64:
        case kDtF64: return 8;
        // 0 marks an unknown code; shape_problem tests for it before it uses the size as a
        // divisor.
        default: return 0;
    }
}

// Written out by hand for the error message, so a change to kEncodings has to be made here as
// well.
std::string_view image_encodings() { return "rgb8, bgr8, rgba8, bgra8, mono8, mono16, 32FC1"; }

std::string shape_problem(const StreamShape& shape, uint32_t dtype_code) {
    constexpr const char* kTooLarge =
        "a record of that shape would not fit a frame (4 GiB or more)";
    if (shape.rank < 1 || shape.rank > shape_block::kMaxRank)
        return "shape needs 1 to 4 dimensions";
    for (uint32_t i = 0; i < shape.rank; ++i) {
        if (shape.dims[i] == 0) return "every dimension of shape must be positive";
    }
    const uint32_t item = dtype_item_bytes(dtype_code);
    if (item == 0) return "shape needs a stream of a known dtype_code";
    if (!shape.encoding.empty()) {
        std::string problem = encoding_problem(shape, dtype_code);
        if (!problem.empty()) return problem;
    }
    const uint64_t row = tight_row_bytes(shape, item);
    if (row > UINT32_MAX) return kTooLarge;
    if (shape.row_stride != 0) {
        if (shape.rank < 2) return "row_stride needs a shape of 2 or more dimensions";
        // The stride may add padding but must keep each row starting on a whole item: for mono16
        // and a width of 5, a row is 10 bytes, so 12 passes while 8 and 11 do not.
        if (shape.row_stride < row || shape.row_stride % item != 0) {
            return "row_stride must be a multiple of " + std::to_string(item) +
                   " bytes of at least " + std::to_string(row) + " (one row)";
        }
    }
    const uint64_t stride = shape.row_stride != 0 ? shape.row_stride : row;
    // Padding counts for every row, the last one included. Both factors fit 32 bits, so the 64-bit
    // product cannot wrap.
    if (uint64_t{shape.dims[0]} * stride > UINT32_MAX) return kTooLarge;
    return {};
}

// Expects a shape that shape_problem accepts: nothing is checked here, and rank directly bounds
// the writes of dims.
std::string encode_shape(const StreamShape& shape) {
    // The zero fill matters: stream_shape rejects a block whose unused dims or bytes after the
    // encoding are not zero.
    std::string out(shape_block::kBytes, '\0');
    auto p = reinterpret_cast<std::byte*>(out.data());
    write_u32(p + shape_block::kTagAt, shape_block::kTag);
    const uint16_t version = shape_block::kVersion, length = shape_block::kBytes;
    std::memcpy(p + shape_block::kVersionAt, &version, sizeof version);
    std::memcpy(p + shape_block::kLengthAt, &length, sizeof length);
    write_u32(p + shape_block::kRankAt, shape.rank);
    write_u32(p + shape_block::kRowStrideAt, shape.row_stride);
    for (uint32_t i = 0; i < shape.rank; ++i)
        write_u32(p + shape_block::kDimsAt + 4 * i, shape.dims[i]);
    out.replace(shape_block::kEncodingAt, shape.encoding.size(), shape.encoding);
    return out;
}

std::optional<StreamShape> stream_shape(const StreamDescriptor& stream) {
    // A longer extra is accepted, and what follows the block is ignored.
    if (stream.extra.size() < shape_block::kBytes) return std::nullopt;
    const auto p = reinterpret_cast<const std::byte*>(stream.extra.data());
    if (read_u32(p + shape_block::kTagAt) != shape_block::kTag ||
        read_u16(p + shape_block::kVersionAt) != shape_block::kVersion ||
        read_u16(p + shape_block::kLengthAt) != shape_block::kBytes) {
        return std::nullopt;
    }
    StreamShape shape;
    shape.rank = read_u32(p + shape_block::kRankAt);
    shape.row_stride = read_u32(p + shape_block::kRowStrideAt);
    for (uint32_t i = 0; i < shape_block::kMaxRank; ++i) {
        shape.dims[i] = read_u32(p + shape_block::kDimsAt + 4 * i);
        // A rank above kMaxRank passes this test and is refused by shape_problem below.
        if (i >= shape.rank && shape.dims[i] != 0) return std::nullopt;
    }
    const std::string_view enc(stream.extra.data() + shape_block::kEncodingAt,
                               shape_block::kEncodingBytes);
    // Without a terminator, find gives npos and the name takes the whole field.
    shape.encoding = std::string(enc.substr(0, enc.find('\0')));
    if (enc.find_first_not_of('\0', shape.encoding.size()) != std::string_view::npos) {
        return std::nullopt;  // bytes after the terminator: not a block of this version
    }
    if (!shape_problem(shape, stream.dtype_code).empty()) return std::nullopt;
    if (shape.row_stride == 0) {
        // shape_problem bounded the record, so a row fits 32 bits.
        shape.row_stride =
            static_cast<uint32_t>(tight_row_bytes(shape, dtype_item_bytes(stream.dtype_code)));
    }
    return shape;
}

// From rank 2 up, row_stride must already be filled in, as stream_shape does; left at 0, the
// result would be 0. Dims (480, 640, 3) with a stride of 2048 give 983040 bytes.
uint64_t shaped_record_bytes(const StreamShape& shape, uint32_t dtype_code) {
    if (shape.rank == 1) return uint64_t{shape.dims[0]} * dtype_item_bytes(dtype_code);
    return uint64_t{shape.dims[0]} * shape.row_stride;
}

}  // namespace zelk
