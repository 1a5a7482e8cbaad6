/*
 * Checks the arithmetic that places the areas of a region and the tests a header must pass before
 * it is used. compute_layout lays out header, static area, reader entries, control rings and frame
 * slots in that order, and yields nothing when a size or offset does not fit 32 bits. The header
 * tests start from a good header and change one thing at a time.
 */
#include <gtest/gtest.h>

#include <utility>
#include <zelk_core/region_format.hpp>

namespace zelk {
namespace {

TEST(Layout, DefaultGeometry) {
    // 128 header bytes + 4096 static = 4224; + 16 readers * 64 = 5248; + 16 rings * 4096 = 70784;
    // + 3 slots * (64 + 65536) = 267584.
    const auto l = compute_layout(3, 16, 4096, 65536, 4096);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->static_bytes_cap, 4096u);
    EXPECT_EQ(l->readers_offset, 4224u);
    EXPECT_EQ(l->control_offset, 5248u);
    EXPECT_EQ(l->control_stride, 4096u);
    EXPECT_EQ(l->frames_offset, 70784u);
    EXPECT_EQ(l->slot_stride, 65600u);
    EXPECT_EQ(l->total, 267584u);
}

TEST(Layout, EmptyStaticAreaAndNoReaders) {
    const auto l = compute_layout(1, 0, 0, 1, 0);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->static_bytes_cap, 0u);
    EXPECT_EQ(l->readers_offset, 128u);
    EXPECT_EQ(l->control_offset, 128u);
    EXPECT_EQ(l->frames_offset, 128u);
    // A one-byte frame is rounded up to 64 and follows a 64-byte slot header.
    EXPECT_EQ(l->slot_stride, 128u);
}

TEST(Layout, FourGiBoundary) {
    // One slot, no readers, no static area: total = 128 + align64(F) + 64.
    const auto below = compute_layout(1, 0, 0, 0xFFFFFF00u, 0);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->total, 0xFFFFFFC0ULL);  // the largest total 64-byte areas can reach
    EXPECT_FALSE(compute_layout(1, 0, 0, 0xFFFFFF40u, 0));  // exactly 2^32
    EXPECT_FALSE(compute_layout(1, 0, 0, 0xFFFFFFFFu, 0));
    EXPECT_FALSE(compute_layout(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(Layout, RefusesFieldsThatDoNotFit32Bits) {
    // No reader slots: the total fits, but the control stride rounds to 2^32.
    EXPECT_FALSE(compute_layout(1, 0, 0, 64, 0xFFFFFFC1u));
    // 0xFFFFFFC0 is already a multiple of 64, so rounding leaves it within 32 bits.
    EXPECT_TRUE(compute_layout(1, 0, 0, 64, 0xFFFFFFC0u));
    EXPECT_FALSE(compute_layout(1, 2, 0, 64, 0x80000000u));  // 2^32 bytes of rings
}

TEST(Header, IdentityAndLayoutTests) {
    RegionHeader h{};
    h.magic = kMagic;
    h.version_major = 2;
    h.version_minor = 0;
    h.endian_tag = kEndianTag;
    EXPECT_TRUE(header_identity_ok(h));
    // The version must match exactly: a newer minor version is refused just like another major
    // one.
    for (auto [major, minor] : {std::pair{2u, 1u}, {3u, 0u}, {1u, 0u}}) {
        RegionHeader v = h;
        v.version_major = major;
        v.version_minor = minor;
        EXPECT_FALSE(header_identity_ok(v)) << major << "." << minor;
    }
    RegionHeader e = h;
    e.endian_tag = 0x04030201;
    EXPECT_FALSE(header_identity_ok(e));

    h.slot_stride = 128;
    h.frames_offset = 128;
    h.frame_bytes_cap = 1;
    h.reader_stride = 64;
    h.readers_offset = 128;
    EXPECT_TRUE(header_layout_ok(h));
    // A header without control rings passed with these fields at 0. Once a stride is set, the
    // offset and the size per reader must be valid too.
    h.control_stride = 64;
    EXPECT_FALSE(header_layout_ok(h));
    h.control_offset = 128;
    h.control_per_reader = 64;
    EXPECT_TRUE(header_layout_ok(h));
    h.frame_bytes_cap = 0;
    EXPECT_FALSE(header_layout_ok(h));
}

}  // namespace
}  // namespace zelk
