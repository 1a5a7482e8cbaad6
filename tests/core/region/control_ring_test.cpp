/*
 * Sends records into one control ring with ring_write, takes them back with ring_drain, and
 * compares the messages and the two positions. Positions count bytes and keep growing; the offset
 * in the data area is the position modulo the capacity, and equal positions mean an empty ring. A
 * record is an 8-byte head, type then length, followed by its data, rounded up to 16 bytes.
 * Several tests write positions or heads directly to set up a state before the next send or drain.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
#include <zelk_core/control_ring.hpp>

namespace zelk {
namespace {

// One control ring of `control_per_reader` bytes in private memory, placed
// after room for a region header (no ring lies inside the header).
class Ring {
public:
    explicit Ring(uint32_t control_per_reader)
        : memory_((kHeaderBytes + control_per_reader + 7) / 8 + 1, 0),
          ring_(control_ring_at(
              RegionView{reinterpret_cast<std::byte*>(memory_.data()), memory_.size() * 8},
              kHeaderBytes, control_per_reader, control_per_reader, 0)) {}

    bool send(uint32_t type, const std::string& data = {}) {
        return ring_write(ring_, type, data.data(), data.size());
    }
    std::vector<std::pair<uint32_t, std::string>> drain(uint32_t budget = 1000) {
        std::vector<std::pair<uint32_t, std::string>> out;
        ring_drain(ring_, budget, [&](uint32_t type, const std::byte* data, uint32_t n) {
            out.emplace_back(type, std::string(reinterpret_cast<const char*>(data), n));
        });
        return out;
    }
    uint64_t& read_pos() { return ring_.head->read_pos; }
    uint64_t& write_pos() { return ring_.head->write_pos; }
    std::byte* data() { return ring_.data; }
    uint32_t cap() const { return ring_.cap; }

private:
    // Must stay declared before ring_, which is built from this buffer's address. The 8-byte words
    // also align the 64-bit positions.
    std::vector<uint64_t> memory_;
    ControlRing ring_;
};

// Capacity is the ring size less 16 bytes, and 0 for sizes below 16: 100 gives 84.
TEST(ControlRing, CapacityFromRingSize) {
    for (auto [size, cap] : {std::pair{0u, 0u},
                             {15u, 0u},
                             {16u, 0u},
                             {31u, 15u},
                             {32u, 16u},
                             {100u, 84u},
                             {4096u, 4080u}}) {
        EXPECT_EQ(ring_capacity(size), cap) << size;
    }
    // Even at 31 the capacity is 15, one byte short of the smallest record, so no send can
    // succeed.
    for (uint32_t size : {0u, 16u, 31u}) {
        Ring r(size);
        EXPECT_FALSE(r.send(1)) << size;
        EXPECT_TRUE(r.drain().empty()) << size;
    }
}

// Head and data round up together: 8 + 0 and 8 + 8 both take 16 bytes, while 8 + 9 = 17 takes 32,
// so write_pos goes 16, 32, 64.
TEST(ControlRing, RecordSizes) {
    Ring r(4096);
    ASSERT_TRUE(r.send(1));
    EXPECT_EQ(r.write_pos(), 16u);
    ASSERT_TRUE(r.send(1, std::string(8, 'x')));
    EXPECT_EQ(r.write_pos(), 32u);
    ASSERT_TRUE(r.send(1, std::string(9, 'x')));
    EXPECT_EQ(r.write_pos(), 64u);
}

// 4080 / 16 = 255: the ring fills to its last byte, with no slot kept free to tell full from
// empty.
TEST(ControlRing, FillsWith255EmptyMessages) {
    Ring r(4096);
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(r.send(0x3000 + i)) << i;
    EXPECT_FALSE(r.send(1));
    const auto got = r.drain();
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(got.front().first, 0x3000u);
    EXPECT_EQ(got.back().first, 0x3000u + 254);
    EXPECT_TRUE(r.send(1));
}

TEST(ControlRing, BudgetStopsAtTheFirstRecordNotTaken) {
    Ring r(4096);
    for (uint32_t t = 1; t <= 3; ++t) ASSERT_TRUE(r.send(t, std::string(t, 'a')));
    EXPECT_TRUE(r.drain(0).empty());
    EXPECT_EQ(r.read_pos(), 0u);
    // The budget counts messages, not bytes. Two 16-byte records are taken, so read_pos stops at
    // 32 and the third stays for the next drain.
    const auto first = r.drain(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(r.read_pos(), 32u);
    const auto rest = r.drain(2);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], std::pair(3u, std::string("aaa")));
}

TEST(ControlRing, BareSkipAtTheEndOfA100ByteRing) {
    Ring r(100);  // cap 84: the data area ends 4 bytes after the last 16-byte boundary
    // Brings both positions to 80 of 84. The 4 bytes left cannot hold even an 8-byte head, so the
    // skip carries none.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.send(1));
    ASSERT_EQ(r.drain().size(), 5u);
    ASSERT_EQ(r.read_pos(), 80u);
    ASSERT_TRUE(r.send(2, "after"));  // 4-byte skip, then the record at offset 0
    EXPECT_EQ(r.write_pos(), 84u + 16u);
    EXPECT_EQ(r.drain(), (std::vector<std::pair<uint32_t, std::string>>{{2, "after"}}));

    // A drain that reaches a skip with nothing behind it stops there.
    Ring s(100);
    s.read_pos() = s.write_pos() = 80;
    s.write_pos() = 84;
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(s.read_pos(), 84u);
}

TEST(ControlRing, PaddingIsPublishedEvenWhenTheRecordIsRefused) {
    Ring r(4096);
    // 4072 + 8 = 4080, the whole capacity, so this record fits only in an empty ring at offset 0.
    const std::string largest(4072, 'L');
    // Positions at a multiple of the capacity: the largest message fits.
    ASSERT_TRUE(r.send(1, largest));
    ASSERT_EQ(r.drain().size(), 1u);
    // Elsewhere: padding goes out, the record is refused, the next drain
    // takes the padding and the same send succeeds.
    r.read_pos() = r.write_pos() = 4080 + 16;
    // Position 4096 is offset 16, with 4064 bytes to the end. Padding over them moves write_pos to
    // 8160 and leaves 16 bytes free, too few for the record until a drain passes the padding.
    EXPECT_FALSE(r.send(1, largest));
    EXPECT_EQ(r.write_pos(), 2u * 4080);
    EXPECT_TRUE(r.drain().empty());
    EXPECT_EQ(r.read_pos(), 2u * 4080);
    EXPECT_TRUE(r.send(1, largest));
    EXPECT_EQ(r.drain().size(), 1u);
    EXPECT_FALSE(r.send(1, std::string(4073, 'x')));  // larger than any record
}

// Type 0 marks padding, so a message sent with it is accepted and takes space but never reaches
// the callback.
TEST(ControlRing, TypeZeroIsConsumedAsPadding) {
    Ring r(4096);
    ASSERT_TRUE(r.send(0, "hidden"));
    ASSERT_TRUE(r.send(5));
    EXPECT_EQ(r.drain(), (std::vector<std::pair<uint32_t, std::string>>{{5, ""}}));
    EXPECT_EQ(r.read_pos(), r.write_pos());
}

// The four records lie at offsets 0, 16, 32 and 48, with write_pos at 64. Forging the head at 32
// lets two through; the drain then drops the rest by moving read_pos up to write_pos, the intact
// fourth record included. In the last case the pending count alone is impossible, so nothing is
// delivered.
TEST(ControlRing, CorruptRingsAreResetThroughReadPos) {
    struct Case {
        const char* what;
        void (*forge)(Ring&);
        size_t delivered;
    };
    const Case cases[] = {
        {"message head crossing the end of the data area",
         [](Ring& r) { write_u32(r.data() + 32 + 4, 5000); }, 2},
        {"record passing write_pos", [](Ring& r) { write_u32(r.data() + 32 + 4, 100); }, 2},
        {"padding passing write_pos",
         [](Ring& r) {
             write_u32(r.data() + 32, 0);
             write_u32(r.data() + 32 + 4, 5000);
         },
         2},
        {"pending bytes beyond the capacity", [](Ring& r) { r.write_pos() += 1u << 20; }, 0},
    };
    for (const Case& c : cases) {
        Ring r(4096);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.send(1, "m"));
        c.forge(r);
        EXPECT_EQ(r.drain().size(), c.delivered) << c.what;
        EXPECT_EQ(r.read_pos(), r.write_pos()) << c.what;
        // Records published afterwards are read normally.
        ASSERT_TRUE(r.send(9)) << c.what;
        EXPECT_EQ(r.drain().size(), 1u) << c.what;
    }
}

TEST(ControlRing, WrapsForManyRounds) {
    Ring r(100);
    for (int round = 0; round < 200; ++round) {
        // At most 39 bytes, a 48-byte record. At offset 48 it needs 36 bytes of padding first, and
        // 36 + 48 = 84 just fits the empty ring. Types start at 1 because 0 would be dropped as
        // padding.
        const std::string data(size_t(round % 40), char('a' + round % 26));
        ASSERT_TRUE(r.send(1 + round, data)) << round;
        const auto got = r.drain();
        ASSERT_EQ(got.size(), 1u) << round;
        EXPECT_EQ(got[0], std::pair(uint32_t(1 + round), data));
    }
}

TEST(ControlRing, AddressesStayInsideTheMapping) {
    std::vector<uint64_t> memory(64);  // 512 bytes
    const RegionView region{reinterpret_cast<std::byte*>(memory.data()), 512};
    // (512 - 128) / 64 = 6 rings, so indexes 0 to 5 are valid and ring 6 would start at the end of
    // the mapping. The ring offset itself is checked too: from offset 0, ring 2 would land at 128,
    // past the header, and is still refused.
    EXPECT_EQ(control_ring_limit(region, 128, 64, 64), 6u);
    EXPECT_EQ(control_ring_limit(region, 128, 0, 64), 0u);  // aliasing rings
    EXPECT_EQ(control_ring_at(region, 128, 64, 64, 6).head, nullptr);
    // An offset inside the header (read while a re-creation had zeroed it).
    EXPECT_EQ(control_ring_at(region, 0, 64, 64, 2).head, nullptr);
    EXPECT_EQ(control_ring_limit(region, 64, 64, 64), 0u);
}

}  // namespace
}  // namespace zelk
