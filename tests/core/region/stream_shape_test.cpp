/*
 * Checks the shape block that a stream carries at the start of its extra bytes. encode_shape
 * writes the 48-byte block, stream_shape reads it back from a descriptor, and shape_problem
 * explains why a shape and dtype do not go together. The tests pin the bytes, then a round trip,
 * the words for each problem, and finally that a damaged block reads as no shape.
 */
#include <gtest/gtest.h>

#include <string>
#include <zelk_core/codes.hpp>
#include <zelk_core/stream_shape.hpp>
#include <zelk_core/tlv.hpp>

namespace zelk {
namespace {

// A row_stride of 0 means tightly packed rows; reading the encoded block back gives the computed
// stride instead.
StreamShape shape(std::initializer_list<uint32_t> dims, std::string encoding = {},
                  uint32_t row_stride = 0) {
    StreamShape s;
    for (uint32_t d : dims) s.dims[s.rank++] = d;
    s.encoding = std::move(encoding);
    s.row_stride = row_stride;
    return s;
}

// Sets only the dtype and extra bytes, the parts of a descriptor these tests vary.
StreamDescriptor stream_with(uint32_t dtype_code, std::string extra) {
    StreamDescriptor s;
    s.dtype_code = dtype_code;
    s.extra = std::move(extra);
    return s;
}

TEST(StreamShape, BlockBytes) {
    // Rows of 1280 * 3 = 3840 bytes with 64 bytes of padding, stored as a stride of 3904.
    const std::string b = encode_shape(shape({720, 1280, 3}, "rgb8", 3840 + 64));
    ASSERT_EQ(b.size(), 48u);
    const auto p = reinterpret_cast<const std::byte*>(b.data());
    EXPECT_EQ(b.substr(0, 4), "SHPE");
    // Version and block length are 16-bit little-endian numbers. The explicit length 4 keeps the
    // zero bytes, at which a plain C string would end.
    EXPECT_EQ(b.substr(4, 4), std::string("\x01\x00\x30\x00", 4));  // version 1, 48 bytes
    EXPECT_EQ(read_u32(p + 8), 3u);
    EXPECT_EQ(read_u32(p + 12), 3904u);
    EXPECT_EQ(read_u32(p + 16), 720u);
    EXPECT_EQ(read_u32(p + 20), 1280u);
    EXPECT_EQ(read_u32(p + 24), 3u);
    EXPECT_EQ(read_u32(p + 28), 0u);
    // Four dimension fields fill bytes 16 to 31 whatever the rank; the encoding takes the last 16,
    // padded with zeros.
    EXPECT_EQ(b.substr(32), std::string("rgb8") + std::string(12, '\0'));
}

TEST(StreamShape, RoundTripFillsTheTightStride) {
    struct Case {
        StreamShape in;
        uint32_t dtype;
        uint32_t row_stride;
        uint64_t record_bytes;
    };
    // A row is everything under one index of the first dimension. Shape (2, 3, 4, 5) of int32 has
    // rows of 3 * 4 * 5 * 4 = 240 bytes and records of 2 * 240 = 480; with one dimension a row is
    // a single element.
    const Case cases[] = {
        {shape({720, 1280, 3}, "bgr8"), kDtU8, 3840, 720 * 3840},
        {shape({480, 640}, "mono16", 1536), kDtU16, 1536, 480 * 1536},
        {shape({10}), kDtF64, 8, 80},
        {shape({2, 3, 4, 5}), kDtI32, 240, 480},
        {shape({4, 4}, "32FC1"), kDtF32, 16, 64},
    };
    for (const Case& c : cases) {
        // Bytes after the block belong to the user and must not disturb reading it.
        const auto got = stream_shape(stream_with(c.dtype, encode_shape(c.in) + "user bytes"));
        ASSERT_TRUE(got.has_value()) << c.in.rank;
        StreamShape want = c.in;
        want.row_stride = c.row_stride;
        EXPECT_EQ(*got, want);
        EXPECT_EQ(shaped_record_bytes(*got, c.dtype), c.record_bytes);
    }
}

TEST(StreamShape, ProblemsAreNamed) {
    struct Case {
        StreamShape s;
        uint32_t dtype;
        const char* words;  // a part of the reason
    };
    // Row (2, 5) of mono16 needs 5 * 2 = 10 bytes, so a stride of 9 is too short, and 11 would put
    // the next row's elements off their 2-byte alignment. 65536 * 65536 bytes is exactly 4 GiB,
    // already too large.
    const Case cases[] = {
        {shape({}), kDtU8, "1 to 4"},
        {shape({1, 2, 3, 4, 5}), kDtU8, "1 to 4"},
        {shape({3, 0}), kDtU8, "positive"},
        {shape({3}), 0, "known dtype"},
        {shape({3}), 42, "known dtype"},
        {shape({2, 2, 3}, "yuv422"), kDtU8, "unknown encoding"},
        {shape({2, 2, 3}, "rgb8"), kDtU16, "needs dtype uint8"},
        {shape({2, 2, 4}, "rgb8"), kDtU8, "(height, width, 3)"},
        {shape({2, 2}, "rgba8"), kDtU8, "(height, width, 4)"},
        {shape({2, 2, 1, 1}, "mono8"), kDtU8, "or (height, width)"},
        {shape({8}, "", 8), kDtU8, "2 or more"},
        {shape({2, 5}, "mono16", 9), kDtU16, "at least 10"},
        {shape({2, 5}, "mono16", 11), kDtU16, "multiple of 2"},
        {shape({65536, 65536}), kDtU8, "4 GiB"},
        {shape({2, 1u << 30}), kDtU64, "4 GiB"},
        // Products that wrap around 64 bits: 4 * 2^31 * 2^31 is 2^64.
        {shape({1, 1u << 31, 1u << 31}), kDtF32, "4 GiB"},
        {shape({1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), kDtU64, "4 GiB"},
    };
    for (const Case& c : cases) {
        const std::string problem = shape_problem(c.s, c.dtype);
        EXPECT_NE(problem.find(c.words), std::string::npos) << problem;
    }
    // One-channel encodings take a trailing dimension of 1 as well as plain (height, width).
    EXPECT_EQ(shape_problem(shape({2, 5, 1}, "mono8"), kDtU8), "");
    EXPECT_EQ(shape_problem(shape({1, (1u << 29) - 1}), kDtU64), "");  // 4 GiB - 8
}

// Extra bytes of other programs, and blocks damaged in each field, are no
// shape: the reader sees a stream without one, never a wrong one.
TEST(StreamShape, ForeignOrDamagedExtraIsNoShape) {
    const std::string good = encode_shape(shape({4, 6, 3}, "rgb8"));
    ASSERT_TRUE(stream_shape(stream_with(kDtU8, good)).has_value());
    // Changes a single byte of the good block, so each refusal comes from the one field named in
    // its row.
    const auto damaged = [&](size_t at, char value) {
        std::string b = good;
        b[at] = value;
        return b;
    };
    // The first three rows are shorter than the 48-byte block; the all-zero row has the right size
    // but no tag.
    const std::string cases[] = {
        "",
        "SHPE",
        good.substr(0, 47),
        std::string(48, '\0'),
        damaged(0, 's'),   // tag
        damaged(4, 2),     // version 2
        damaged(6, 64),    // block length
        damaged(8, 0),     // rank 0
        damaged(8, 2),     // rank 2 while a third dimension is set
        damaged(8, 5),     // rank 5
        damaged(16, 0),    // a zero dimension
        damaged(28, 1),    // a dimension past the rank
        damaged(12, 1),    // a row stride shorter than a row
        damaged(32, 'x'),  // an unknown encoding
        damaged(40, 'x'),  // bytes after the encoding's terminator
    };
    // The dtype is the one the undamaged block was accepted with, so only the extra bytes can
    // cause a refusal.
    for (const std::string& extra : cases) {
        EXPECT_FALSE(stream_shape(stream_with(kDtU8, extra)).has_value()) << extra.size();
    }
    EXPECT_FALSE(stream_shape(stream_with(kDtF32, good)).has_value());  // the dtype does not fit
}

}  // namespace
}  // namespace zelk
