// Frames built from appended and loaned records: the slot's checksum is the
// definition's over the payload as it stood at publication, and the records
// hold exactly the bytes given or written.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>
#include <zelk_core/checksum.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

// One record of a frame: appended from memory, or loaned and then filled.
struct Step {
    bool loaned;
    size_t bytes;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Sizes below and above the checksum kernels' thresholds, with every padding.
const Case kCases[] = {
    {"appended", {{false, 0}, {false, 1}, {false, 200}, {false, 5003}}},
    {"appended loaned appended", {{false, 777}, {true, 3000}, {false, 4097}}},
    {"loaned first", {{true, 100}, {false, 2500}, {false, 9}}},
    {"loaned only", {{true, 65}, {true, 20000}}},
    {"empty loan between", {{false, 15}, {true, 0}, {false, 160}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MixedFrames : public ::testing::TestWithParam<Case> {};

std::vector<std::byte> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<std::byte> v(n);
    for (auto& b : v) b = std::byte(rng());
    return v;
}

TEST_P(MixedFrames, ChecksumIsTheDefinitionsOverThePublishedPayload) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 1, 1, 0, 1 << 16, 0}, {}));
    std::mt19937_64 rng(99);
    FrameHandle frame = server.begin_frame();
    auto* slot = reinterpret_cast<FrameSlotHeader*>(frame.slot);
    std::byte* payload = frame.payload;
    // Old bytes everywhere, so that unwritten padding holds something.
    const auto junk = random_bytes(rng, 1 << 16);
    std::memcpy(payload, junk.data(), junk.size());

    std::vector<std::vector<std::byte>> expected;
    std::vector<std::byte*> loans;
    for (const Step& step : GetParam().steps) {
        expected.push_back(random_bytes(rng, step.bytes));
        if (step.loaned) {
            std::byte* at = server.loan_stream(frame, 7, step.bytes, 1);
            ASSERT_NE(at, nullptr);
            loans.push_back(at);
        } else {
            ASSERT_TRUE(server.append_stream(frame, 7, expected.back().data(), step.bytes, 1));
            loans.push_back(nullptr);
        }
    }
    // The loans are filled after every record is in place.
    for (size_t i = 0; i < loans.size(); ++i) {
        if (loans[i] && !expected[i].empty()) {
            std::memcpy(loans[i], expected[i].data(), expected[i].size());
        }
    }
    ASSERT_TRUE(server.publish_frame(frame, 1.0));
    EXPECT_EQ(slot->payload_bytes, frame.bytes_used);
    EXPECT_EQ(slot->checksum, fold32(fnv1a64_plain(payload, slot->payload_bytes)));
    size_t i = 0;
    walk_frame_records(payload, slot->payload_bytes, [&](const FrameRecord& r) {
        EXPECT_EQ(r.data_bytes, expected[i].size());
        EXPECT_TRUE(r.data_bytes == 0 ||
                    std::memcmp(payload + r.data_offset, expected[i].data(), r.data_bytes) == 0);
        ++i;
        return true;
    });
    EXPECT_EQ(i, expected.size());

    // Written after the publication: the stored checksum no longer matches,
    // until the frame is published again.
    for (std::byte* at : loans) {
        if (at && frame.bytes_used) {
            at[0] ^= std::byte{1};
            EXPECT_NE(slot->checksum, fold32(fnv1a64_plain(payload, slot->payload_bytes)));
            ASSERT_TRUE(server.publish_frame(frame, 2.0));
            EXPECT_EQ(slot->checksum, fold32(fnv1a64_plain(payload, slot->payload_bytes)));
            break;
        }
    }
    // Appending after a publication continues the frame.
    const auto more = random_bytes(rng, 999);
    ASSERT_TRUE(server.append_stream(frame, 8, more.data(), more.size(), 1));
    ASSERT_TRUE(server.publish_frame(frame, 3.0));
    EXPECT_EQ(slot->checksum, fold32(fnv1a64_plain(payload, slot->payload_bytes)));
}

INSTANTIATE_TEST_SUITE_P(Frames, MixedFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.name;
                             for (char& c : n) {
                                 if (c == ' ') c = '_';
                             }
                             return n;
                         });

TEST(Frames, AppendFromTheSlotItself) {
    // With one slot, the data of the previous frame lies where the new frame
    // is written; appending it from there must give those bytes.
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 1, 1, 0, 4096, 0}, {}));
    std::mt19937_64 rng(5);
    const auto first = random_bytes(rng, 40);
    const auto second = random_bytes(rng, 1000);
    FrameHandle a = server.begin_frame();
    ASSERT_TRUE(server.append_stream(a, 1, first.data(), first.size(), 1));
    ASSERT_TRUE(server.append_stream(a, 2, second.data(), second.size(), 1));
    ASSERT_TRUE(server.publish_frame(a, 0));
    const std::byte* old_second = a.payload + frame_record_size(first.size()) + rec::kData;

    FrameHandle b = server.begin_frame();
    ASSERT_EQ(b.payload, a.payload);
    // Overlaps the record it lands in: moved, and hashed at publication.
    ASSERT_TRUE(server.append_stream(b, 3, old_second, second.size(), 1));
    ASSERT_TRUE(server.publish_frame(b, 0));
    const auto* slot = reinterpret_cast<const FrameSlotHeader*>(b.slot);
    EXPECT_EQ(std::memcmp(b.payload + rec::kData, second.data(), second.size()), 0);
    EXPECT_EQ(slot->checksum, fold32(fnv1a64_plain(b.payload, slot->payload_bytes)));
}

TEST(Frames, LoanRefusals) {
    testing::TestRegionName name;
    Server server;
    FrameHandle unmapped = server.begin_frame();
    EXPECT_EQ(server.loan_stream(unmapped, 1, 8, 1), nullptr);
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 2, 1, 0, 64, 0}, {}));
    FrameHandle frame = server.begin_frame();
    // 64 bytes hold one record of 40 data bytes, or two of 8.
    EXPECT_EQ(server.loan_stream(frame, 1, 41, 1), nullptr);
    EXPECT_EQ(server.loan_stream(frame, 1, size_t{1} << 33, 1), nullptr);
    EXPECT_EQ(frame.bytes_used, 0u);
    EXPECT_NE(server.loan_stream(frame, 1, 8, 1), nullptr);
    EXPECT_NE(server.loan_stream(frame, 1, 8, 1), nullptr);
    EXPECT_EQ(server.loan_stream(frame, 1, 0, 1), nullptr);
    EXPECT_EQ(frame.bytes_used, 64u);
    EXPECT_EQ(frame.stream_count, 2u);
    // A handle of an earlier mapping is refused.
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 2, 1, 0, 64, 0}, {}));
    EXPECT_EQ(server.loan_stream(frame, 1, 8, 1), nullptr);
}

TEST(Frames, MappingOutlivesDestroyWhileShared) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 1, 1, 0, 64, 0}, {}));
    FrameHandle frame = server.begin_frame();
    std::byte* loan = server.loan_stream(frame, 1, 8, 1);
    const auto share = server.mapping_owner();
    server.destroy();
    EXPECT_EQ(server.mapping_owner(), nullptr);
    ASSERT_TRUE(share->mapped());
    loan[0] = std::byte{1};  // still mapped: no fault
    EXPECT_FALSE(server.publish_frame(frame, 0));
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// With the checksum on several threads, large records are left to the
// publication; the checksum is the definition's all the same.
TEST(Frames, LargeRecordsWithAParallelChecksum) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{name.str(), 1, 1, 0, 8 << 20, 0}, {}));
    const unsigned previous = set_checksum_threads(4);
    std::mt19937_64 rng(3);
    const std::vector<size_t> sizes{100, size_t{1} << 20, 77, 3 << 20, 5000};
    FrameHandle frame = server.begin_frame();
    std::vector<std::vector<std::byte>> data;
    for (size_t n : sizes) {
        data.push_back(random_bytes(rng, n));
        ASSERT_TRUE(server.append_stream(frame, 1, data.back().data(), n, 1));
    }
    // Every record hashed as it was copied in, the large ones on the threads.
    EXPECT_EQ(frame.hashed_bytes, frame.bytes_used);
    ASSERT_TRUE(server.publish_frame(frame, 0));
    set_checksum_threads(previous);
    const auto* slot = reinterpret_cast<const FrameSlotHeader*>(frame.slot);
    EXPECT_EQ(slot->checksum, fold32(fnv1a64_plain(frame.payload, slot->payload_bytes)));
    size_t i = 0;
    walk_frame_records(frame.payload, slot->payload_bytes, [&](const FrameRecord& r) {
        EXPECT_EQ(std::memcmp(frame.payload + r.data_offset, data[i].data(), r.data_bytes), 0);
        ++i;
        return true;
    });
    EXPECT_EQ(i, sizes.size());
}

}  // namespace
}  // namespace zelk
