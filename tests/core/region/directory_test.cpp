/*
 * Checks the stream directory, a run of type-length-value records padded to 16 bytes, by writing
 * descriptors and reading them back and by walking hand-built areas. The reader trusts no length:
 * it skips unknown types, and at the first malformed record it stops and keeps the entries found
 * before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zelk_core/directory.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/tlv.hpp>

namespace zelk {
namespace {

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
    // The value is 32 fixed bytes plus the 3-byte name, 35 in all. With the 8-byte head that makes
    // 43, padded to 48; the length field leaves out head and padding.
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
    EXPECT_EQ(d.substr(40, 3), "pos");
    EXPECT_TRUE(write_directory({}).empty());
}

TEST(Directory, RoundTripKeepsOrderAndDuplicates) {
    // The zero byte and 0xff in the extra show that lengths, not terminators, bound the text. Two
    // entries share id 1 and both must survive.
    const std::vector<StreamDescriptor> in = {stream(1, "a", std::string("\0x\xff", 3)),
                                              stream(1, "b"), stream(2, "")};
    const std::string d = write_directory(in);
    EXPECT_EQ(read_directory(bytes_of(d), d.size()), in);
}

// Builds a directory area from raw records: {type, length, name_len, extra_len}.
struct RawRecord {
    uint32_t type, length, name_len, extra_len;
};
std::string raw_directory(std::initializer_list<RawRecord> records) {
    std::string out;
    for (const RawRecord& r : records) {
        // Widened to 64 bits so that adding the head cannot wrap.
        std::string rec(align16(8 + uint64_t{r.length}), '\0');
        auto p = reinterpret_cast<std::byte*>(rec.data());
        write_u32(p, r.type);
        write_u32(p + 4, r.length);
        // Shorter records, such as the 16-byte one for length 5, have no room for these two
        // fields.
        if (rec.size() >= 40) {
            write_u32(p + dir::kNameLen, r.name_len);
            write_u32(p + dir::kExtraLen, r.extra_len);
        }
        out += rec;
    }
    return out;
}

// The record with its length field overwritten, whatever its size.
std::string with_length(std::string record, uint32_t length) {
    // Patching a 48-byte record avoids building one of over 4 GiB for length 0xFFFFFFFF.
    write_u32(reinterpret_cast<std::byte*>(record.data()) + 4, length);
    return record;
}

TEST(Directory, WalkStopsAndSkips) {
    struct Case {
        const char* what;
        std::string area;
        size_t expected;
    };
    // A length of 31 is below the 32 fixed bytes, so the good entry after it is not reached.
    // Length 34 leaves 2 bytes for a name of 2 and an extra of 1. Cutting to 39 bytes drops the
    // last byte of the value. In 32 bits, 8 + 0xFFFFFFFF would wrap to 7 and seem to fit.
    const Case cases[] = {
        {"good entries", raw_directory({{0x1000, 32, 0, 0}, {0x1000, 35, 3, 0}}), 2},
        {"unknown type skipped",
         raw_directory({{0x1000, 32, 0, 0}, {0x7777, 5, 0, 0}, {0x1000, 32, 0, 0}}), 2},
        {"length 31 ends the walk",
         raw_directory({{0x1000, 32, 0, 0}, {0x1000, 31, 0, 0}, {0x1000, 32, 0, 0}}), 1},
        {"name and extra longer than the value",
         raw_directory({{0x1000, 34, 2, 1}, {0x1000, 32, 0, 0}}), 0},
        {"value past the end", raw_directory({{0x1000, 32, 0, 0}}).substr(0, 39), 0},
        {"fewer than 8 bytes left", raw_directory({{0x1000, 32, 0, 0}}) + "1234567", 1},
        {"huge length does not wrap",
         raw_directory({{0x1000, 32, 0, 0}}) +
             with_length(raw_directory({{0x1000, 32, 0, 0}}), 0xFFFFFFFFu),
         1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_directory(bytes_of(c.area), c.area.size()).size(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace zelk
