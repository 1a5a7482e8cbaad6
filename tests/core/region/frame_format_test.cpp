/*
 * Checks how frames are numbered, checksummed and parsed. The writer's slot choice is fed to the
 * reader's, which has to find the same slot from the frame number and slot count alone. Payloads
 * are built as raw bytes and walked with a callback, which tests the stopping rules and the
 * decoded fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>
#include <zelk_core/frame_format.hpp>

namespace zelk {
namespace {

TEST(SlotChoice, WriterAndReaderAgreeAcrossTheWrap) {
    for (uint32_t slots : {1u, 2u, 3u, 7u, 0xFFFFFFFFu}) {
        for (uint32_t c : {0u, 1u, 2u, 5u, 0x7FFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFEu}) {
            const WriterSlot w = writer_slot_choice(c, slots);
            // Starts at a value no index can have: even with 0xFFFFFFFF slots the highest index is
            // 0xFFFFFFFE.
            uint32_t r = ~0u;
            ASSERT_TRUE(reader_slot_choice(w.frame_number, slots, r)) << c;
            EXPECT_EQ(r, w.index) << slots << " " << c;
        }
        // The 2^32nd frame gets number 0, which reads as no frame at all.
        const WriterSlot w = writer_slot_choice(0xFFFFFFFFu, slots);
        uint32_t r;
        EXPECT_EQ(w.frame_number, 0u);
        EXPECT_FALSE(reader_slot_choice(w.frame_number, slots, r));
    }
}

TEST(FrameChecksum, EmptyPayload) { EXPECT_EQ(frame_checksum(nullptr, 0), 0x67F80C33u); }

// A payload built from records {type, length, data_bytes}.
std::string payload(std::initializer_list<std::array<uint32_t, 3>> records) {
    std::string out;
    for (const auto& [type, length, data_bytes] : records) {
        // A record is an 8-byte type and length header plus its value, padded to 16: length 20
        // makes 28 bytes, so 32. A value of 8 bytes or less gives 16 bytes, with no room for
        // data_bytes.
        std::string r(align16(8 + uint64_t{length}), '\0');
        auto p = reinterpret_cast<std::byte*>(r.data());
        write_u32(p, type);
        write_u32(p + 4, length);
        if (r.size() >= 24) write_u32(p + rec::kDataBytes, data_bytes);
        out += r;
    }
    return out;
}

TEST(FramePayloadWalk, StopsAndSkips) {
    struct Case {
        const char* what;
        std::string bytes;
        size_t expected;
    };
    // A malformed record ends the walk, while one of another type is stepped over. With 9 data
    // bytes, the second record starts at 32 and its data runs from 56 to 65, past the 64-byte
    // payload, so only the first is reported.
    const Case cases[] = {
        {"two records", payload({{0x2000, 16, 0}, {0x2000, 20, 4}}), 2},
        {"length 15 yields nothing", payload({{0x2000, 15, 0}, {0x2000, 16, 0}}), 0},
        {"other types skipped", payload({{0x2000, 16, 0}, {0x1000, 40, 0}, {0x2000, 16, 0}}), 2},
        {"data past the payload end", payload({{0x2000, 16, 0}, {0x2000, 16, 9}}), 1},
        // data_bytes is bounded by the payload end, not by the record length.
        {"data within the payload", payload({{0x2000, 16, 8}, {0x2000, 16, 0}}), 2},
        {"short payload", std::string(7, '\0'), 0},
    };
    for (const Case& c : cases) {
        size_t n = 0;
        walk_frame_records(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size(),
                           [&](const FrameRecord&) { return ++n, true; });
        EXPECT_EQ(n, c.expected) << c.what;
    }
}

TEST(FramePayloadWalk, RecordFields) {
    std::string bytes(48, '\0');
    write_frame_record(reinterpret_cast<std::byte*>(bytes.data()), 7, 3, "abcdefghij", 10);
    std::vector<FrameRecord> got;
    walk_frame_records(reinterpret_cast<const std::byte*>(bytes.data()), 48,
                       [&](const FrameRecord& r) { return got.push_back(r), true; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream_id, 7u);
    EXPECT_EQ(got[0].elem_count, 3u);
    EXPECT_EQ(got[0].data_bytes, 10u);
    EXPECT_EQ(got[0].data_offset, 24u);
    // The 24 bytes ahead of the data plus 10 make 34, rounded up to a multiple of 16.
    EXPECT_EQ(frame_record_size(10), 48u);
    EXPECT_EQ(bytes.substr(24, 10), "abcdefghij");
}

}  // namespace
}  // namespace zelk
