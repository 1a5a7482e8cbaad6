/*
 * Checks the fixed parts of the region format against worked numbers: the layout of the areas, the
 * checksum, the stream directory and the header tests. Directory areas are made by write_directory
 * for the round trip, or by hand in raw_directory where a record has to be malformed, and are read
 * back with read_directory. The expected bytes and sums are written out as constants, so a change
 * that breaks agreement with existing regions fails here even if writer and reader still agree
 * with each other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checksum.hpp"
#include "directory.hpp"
#include "region_format.hpp"
#include "tlv.hpp"

namespace zelk {
namespace {

TEST(Layout, DefaultGeometry) {
    // Each area starts where the one before it ends: readers at 128 + 4096, control rings 16 * 64
    // bytes later, frames 16 * 4096 bytes after that. Three slots of 65600 bytes then end at
    // 267584.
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
    // Areas of size 0 take no space, so readers, rings and frames share the offset just after the
    // 128-byte header.
    EXPECT_EQ(l->readers_offset, 128u);
    EXPECT_EQ(l->control_offset, 128u);
    EXPECT_EQ(l->frames_offset, 128u);
    EXPECT_EQ(l->slot_stride, 128u);
}

TEST(Layout, FourGiBoundary) {
    // One slot, no readers, no static area: total = 128 + align64(F) + 64.
    const auto below = compute_layout(1, 0, 0, 0xFFFFFF00u, 0);
    // 0xFFFFFF00 + 128 + 64 is 0xFFFFFFC0. A frame capacity 64 bytes larger brings the total to
    // 2^32, which no 32-bit offset can express.
    ASSERT_TRUE(below);
    EXPECT_EQ(below->total, 0xFFFFFFC0ULL);  // the largest total 64-byte areas can reach
    EXPECT_FALSE(compute_layout(1, 0, 0, 0xFFFFFF40u, 0));  // exactly 2^32
    EXPECT_FALSE(compute_layout(1, 0, 0, 0xFFFFFFFFu, 0));
    // With each argument at its maximum, the intermediate products must not wrap round to a total
    // that looks small enough.
    EXPECT_FALSE(compute_layout(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(Layout, RefusesFieldsThatDoNotFit32Bits) {
    // No reader slots: the total fits, but the control stride rounds to 2^32.
    EXPECT_FALSE(compute_layout(1, 0, 0, 64, 0xFFFFFFC1u));
    EXPECT_TRUE(compute_layout(1, 0, 0, 64, 0xFFFFFFC0u));
    EXPECT_FALSE(compute_layout(1, 2, 0, 64, 0x80000000u));  // 2^32 bytes of rings
}

TEST(Checksum, WorkedValues) {
    EXPECT_EQ(fnv1a64("", 0), 0x14650FB0739D0383ULL);
    // fold32 XORs the upper and lower halves: 0x14650FB0 ^ 0x739D0383 is 0x67F80C33.
    EXPECT_EQ(fold32(fnv1a64("", 0)), 0x67F80C33u);
    EXPECT_EQ(fnv1a64("abc", 3), 0xE16801510DB89EFDULL);
    EXPECT_EQ(fold32(0xE16801510DB89EFDULL), 0xECD09FACu);
    // Resumable: the state after a prefix continues over the rest.
    EXPECT_EQ(fnv1a64("bc", 2, fnv1a64("a", 1)), fnv1a64("abc", 3));
}

TEST(Checksum, PlainLoopMatchesDefinitionAtEveryLength) {
    std::string data(300, '\0');
    // 131 is odd, so the low byte runs through all 256 values before it repeats.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    for (size_t n = 0; n <= data.size(); ++n) {
        uint64_t h = kFnvOffsetBasis;
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and change the upper bits of the hash.
        for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(data[i])) * kFnvPrime;
        ASSERT_EQ(fnv1a64_plain(data.data(), n), h) << n;
    }
}

// The fixed fields are the same for each stream, so tests differ only in id, name and extra bytes.
StreamDescriptor stream(uint32_t id, std::string name, std::string extra = {}) {
    StreamDescriptor s;
    s.id = id;
    s.dtype_code = 12;
    s.components = 3;
    s.layout_code = 1;
    s.bytes_per_elem = 12;
    s.name = std::move(name);
    s.extra = std::move(extra);
    return s;
}

const std::byte* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::byte*>(s.data());
}

TEST(Directory, EntryBytes) {
    const std::string d = write_directory({stream(7, "pos")});
    // 32 fixed value bytes and 3 of name make the length 35; with the 8-byte record header that is
    // 43, padded to 48.
    ASSERT_EQ(d.size(), 48u);
    const auto p = bytes_of(d);
    EXPECT_EQ(read_u32(p + 0), 0x1000u);
    EXPECT_EQ(read_u32(p + 4), 35u);
    EXPECT_EQ(read_u32(p + dir::kId), 7u);
    EXPECT_EQ(read_u32(p + dir::kDtypeCode), 12u);
    EXPECT_EQ(read_u32(p + dir::kComponents), 3u);
    EXPECT_EQ(read_u32(p + dir::kLayoutCode), 1u);
    EXPECT_EQ(read_u32(p + dir::kBytesPerElem), 12u);
    EXPECT_EQ(read_u32(p + dir::kReserved), 0u);
    EXPECT_EQ(read_u32(p + dir::kNameLen), 3u);
    EXPECT_EQ(read_u32(p + dir::kExtraLen), 0u);
    // The name follows the record header and the fixed fields, at 8 + 32.
    EXPECT_EQ(d.substr(40, 3), "pos");
    EXPECT_TRUE(write_directory({}).empty());
}

TEST(Directory, RoundTripKeepsOrderAndDuplicates) {
    // Two streams share id 1 and one has an empty name; none may be merged or dropped. The extra
    // bytes hold a zero and 0xFF, so they must be copied by length and not as a C string.
    const std::vector<StreamDescriptor> in = {stream(1, "a", std::string("\0x\xff", 3)),
                                              stream(1, "b"), stream(2, "")};
    const std::string d = write_directory(in);
    EXPECT_EQ(read_directory(bytes_of(d), d.size()), in);
}

// Builds a directory area from raw records: {type, length, name_len, extra_len}.
struct RawRecord {
    uint32_t type, length, name_len, extra_len;
};
// Lengths are written as given, even when they contradict each other, which write_directory would
// not produce.
std::string raw_directory(std::initializer_list<RawRecord> records) {
    std::string out;
    for (const RawRecord& r : records) {
        std::string rec(align16(8 + uint64_t{r.length}), '\0');
        auto p = reinterpret_cast<std::byte*>(rec.data());
        write_u32(p, r.type);
        write_u32(p + 4, r.length);
        // A short record, such as length 5 in 16 bytes, has no room for the name and extra
        // lengths, which lie in the 32 bytes after the header.
        if (rec.size() >= 40) {
            write_u32(p + dir::kNameLen, r.name_len);
            write_u32(p + dir::kExtraLen, r.extra_len);
        }
        out += rec;
    }
    return out;
}

TEST(Directory, WalkStopsAndSkips) {
    struct Case {
        const char* what;
        std::string area;
        size_t expected;
    };
    // A known type with a bad length ends the walk, so good records behind it are not reported; an
    // unknown type is skipped by its padded size. In the row with length 34, the fixed 32 bytes
    // plus 2 of name and 1 of extra need 35. Cut to 39 bytes, a record whose value ends at 40 is
    // refused.
    const Case cases[] = {
        {"good entries", raw_directory({{0x1000, 32, 0, 0}, {0x1000, 35, 3, 0}}), 2},
        {"unknown type skipped", raw_directory({{0x1000, 32, 0, 0}, {0x7777, 5, 0, 0},
                                                {0x1000, 32, 0, 0}}), 2},
        {"length 31 ends the walk", raw_directory({{0x1000, 32, 0, 0}, {0x1000, 31, 0, 0},
                                                   {0x1000, 32, 0, 0}}), 1},
        {"name and extra longer than the value", raw_directory({{0x1000, 34, 2, 1},
                                                                {0x1000, 32, 0, 0}}), 0},
        {"value past the end", raw_directory({{0x1000, 32, 0, 0}}).substr(0, 39), 0},
        {"fewer than 8 bytes left", raw_directory({{0x1000, 32, 0, 0}}) + "1234567", 1},
        {"huge length does not wrap", raw_directory({{0x1000, 32, 0, 0}, {0x1000, 32, 0, 0}}), 1},
    };
    // Taken by copy because one row is patched below.
    for (Case c : cases) {
        if (std::string_view(c.what) == "huge length does not wrap") {
            // The second record starts at 48 and its length field 4 bytes later. In 32 bits, 8 +
            // 0xFFFFFFFF would wrap to 7 and seem to fit, so the bound has to be checked without
            // wrapping.
            write_u32(reinterpret_cast<std::byte*>(c.area.data()) + 48 + 4, 0xFFFFFFFFu);
        }
        EXPECT_EQ(read_directory(bytes_of(c.area), c.area.size()).size(), c.expected) << c.what;
    }
}

TEST(Header, IdentityAndLayoutTests) {
    RegionHeader h{};
    h.magic = kMagic;
    h.version_major = 2;
    h.version_minor = 0;
    h.endian_tag = kEndianTag;
    EXPECT_TRUE(header_identity_ok(h));
    // Both parts of the version are compared for equality: 2.1 is refused although only the minor
    // number differs.
    for (auto [major, minor] : {std::pair{2u, 1u}, {3u, 0u}, {1u, 0u}}) {
        RegionHeader v = h;
        v.version_major = major;
        v.version_minor = minor;
        EXPECT_FALSE(header_identity_ok(v)) << major << "." << minor;
    }
    RegionHeader e = h;
    e.endian_tag = 0x04030201;
    EXPECT_FALSE(header_identity_ok(e));

    // The smallest geometry that passes: one-byte frames in 128-byte slots, and no control rings,
    // whose fields stay 0.
    h.slot_stride = 128;
    h.frames_offset = 128;
    h.frame_bytes_cap = 1;
    h.reader_stride = 64;
    h.readers_offset = 128;
    EXPECT_TRUE(header_layout_ok(h));
    // A ring stride without an offset and a size per reader describes no usable area; the three
    // fields are valid only together.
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
