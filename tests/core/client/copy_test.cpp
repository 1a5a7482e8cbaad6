// Owned copies of the latest frame: what each verification mode catches when
// the slot changes between the walk of its records and their copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

using testing::TestRegionName;

struct Attached {
    TestRegionName name;
    Server server;
    Client client;
    std::vector<std::byte> copy = std::vector<std::byte>(64);
    int places = 0;  // calls of the place

    explicit Attached(Verification v) {
        EXPECT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
        EXPECT_TRUE(client.open(name.str()));
        client.set_verification(v);
        FrameHandle f = server.begin_frame();
        EXPECT_TRUE(server.append_stream(f, 1, "sixteen bytes!!", 16, 4));
        EXPECT_TRUE(server.publish_frame(f, 0.0));
    }
    RegionHeader& header() const {
        return *reinterpret_cast<RegionHeader*>(client.mapping_owner()->base());
    }
    // The latest slot's first record, as the slot holds it.
    std::byte* record() const {
        const RegionHeader& h = header();
        return reinterpret_cast<std::byte*>(&header()) + h.frames_offset + kSlotHeaderBytes;
    }
    // Copies the latest frame; `meanwhile` runs in the place, on attempt n.
    bool copy_with(const std::function<void(int attempt)>& meanwhile, FrameView& frame) {
        return client.read_latest_copy(frame, [&](const FrameView& f, std::vector<std::byte*>& d) {
            meanwhile(++places);
            for (size_t i = 0; i < f.streams.size(); ++i) d[i] = copy.data() + 16 * i;
            return Failure{};
        });
    }
};

constexpr size_t kData = 24;       // a record's data, from its head
constexpr size_t kElemCount = 12;  // a record's elem_count, from its head

TEST(ClientCopy, ChecksumModeRetriesAFrameChangedDuringItsCopy) {
    Attached a(Verification::checksum);
    FrameView frame;
    // A writer flips a data byte while the first attempt copies, and puts it
    // back during the second.
    ASSERT_TRUE(a.copy_with([&](int) { a.record()[kData] ^= std::byte{1}; }, frame));
    EXPECT_EQ(a.places, 2);
    ASSERT_EQ(frame.streams.size(), 1u);
    EXPECT_EQ(std::memcmp(frame.streams[0].data, "sixteen bytes!!", 16), 0);
    EXPECT_EQ(frame.streams[0].data, a.copy.data());
}

TEST(ClientCopy, ChecksumModeRefusesRecordsWalkedFromBytesThatChangedBack) {
    Attached a(Verification::checksum);
    // The head is wrong when walked and right again when copied: the copy
    // hashes to the checksum, but the records walked are not the copy's.
    a.record()[kElemCount] ^= std::byte{1};
    FrameView frame;
    ASSERT_TRUE(a.copy_with(
        [&](int attempt) {
            if (attempt == 1) a.record()[kElemCount] ^= std::byte{1};
        },
        frame));
    EXPECT_EQ(a.places, 2);
    EXPECT_EQ(frame.streams[0].elem_count, 4u);
}

TEST(ClientCopy, GivesUpAfterItsAttempts) {
    Attached a(Verification::checksum);
    FrameView frame;
    // A writer that never stops: each attempt copies another byte.
    EXPECT_FALSE(a.copy_with([&](int n) { a.record()[kData] = std::byte(n); }, frame));
    EXPECT_EQ(a.places, Client::kCopyAttempts);
    EXPECT_EQ(a.client.last_error().error, Reason::frame_unverified);
    EXPECT_TRUE(frame.streams.empty());
}

// The publisher raises frame_counter before it writes into a slot; a slot is
// rewritten once it has begun `slots` further frames.  It keeps the old
// frame_id there until its last store, so in checksum mode too the bytes
// may hash to the checksum read before the copy: the counter alone tells.
TEST(ClientCopy, BothModesSeeThePublisherBeginTheSlotAgain) {
    for (Verification v : {Verification::checksum, Verification::sequence}) {
        Attached a(v);
        FrameView frame;
        uint32_t& counter = a.header().frame_counter;
        const uint32_t published = load_relaxed(counter);
        EXPECT_FALSE(a.copy_with(
            [&](int) { store_relaxed(counter, published + load_relaxed(a.header().slots)); },
            frame));
        EXPECT_EQ(a.client.last_error().error, Reason::frame_unverified);
    }
}

// Sequence mode does not see a byte written out of that order.
TEST(ClientCopy, SequenceModeTrustsThePublishersOrder) {
    Attached a(Verification::sequence);
    FrameView frame;
    ASSERT_TRUE(a.copy_with([&](int) { a.record()[kData] ^= std::byte{1}; }, frame));
    EXPECT_EQ(a.places, 1);
    EXPECT_NE(std::memcmp(frame.streams[0].data, "sixteen bytes!!", 16), 0);
}

TEST(ClientCopy, RefusedPlacesWriteNothing) {
    Attached a(Verification::checksum);
    FrameView frame;
    const auto refuse = [&](std::byte* at) {
        return a.client.read_latest_copy(frame, [&](const FrameView&, std::vector<std::byte*>& d) {
            d[0] = at;
            return Failure{};
        });
    };
    EXPECT_FALSE(refuse(a.record()));  // into the slot itself
    EXPECT_EQ(a.client.last_error().error, Reason::bad_destination);
    EXPECT_FALSE(a.client.read_latest_copy(frame, [](const FrameView&, std::vector<std::byte*>&) {
        return failure(Reason::destination_size, 16, "s");
    }));
    EXPECT_EQ(a.client.last_error().error, Reason::destination_size);
    EXPECT_TRUE(a.client.read_latest_frame(frame));  // the slot is as published
}

}  // namespace
}  // namespace zelk
