// Carrying frames from one region into another: a whole-payload copy out of
// a consumer's region, its publication into another region after the
// checksum check, and a publisher taking over a region it left.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zelk_core/client.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

// A second region name for a test, removed afterwards like the first.
class SecondName {
public:
    // Unlinks whatever an earlier run may have left under the derived name, so that a test starts
    // without an object there. It only removes the name and creates nothing; a missing object is
    // no error here, since the result is ignored.
    explicit SecondName(const testing::TestRegionName& first) : name_(first.str() + "_copy") {
        ::shm_unlink(name_.c_str());
    }
    // Needed because a Server leaves its object under the name when it goes. The tests declare the
    // SecondName before their servers and clients, so reverse destruction order unlinks the name
    // last.
    ~SecondName() { ::shm_unlink(name_.c_str()); }
    const std::string& str() const { return name_; }

private:
    std::string name_;
};

// The directory shared by the regions of these tests. The ids 1 and 2 are the ones publish_two
// appends under, and resume compares against exactly this list, so a change here has to reach both
// the creating and the resuming side.
std::vector<StreamDescriptor> two_streams() {
    StreamDescriptor a, b;
    a.id = 1;
    a.name = "image";
    a.dtype_code = 3;
    b.id = 2;
    b.name = "pose";
    b.dtype_code = 13;
    b.extra = "x";
    return {a, b};
}

// In order: 3 slots, 4 reader slots, 1024 bytes of static area, 4096 bytes of frame payload and
// 256 control bytes per reader. The 4097-byte refusal and the slot arithmetic further down depend
// on these numbers.
ServerConfig config(const std::string& name) { return ServerConfig{name, 3, 4, 1024, 4096, 256}; }

// Publishes a frame of two records whose lengths leave padding after each.
void publish_two(Server& s, uint64_t tag, double sim_time) {
    FrameHandle f = s.begin_frame();
    // The letter follows the tag, so a frame can be recognised by its content: tag 1 gives
    // thirteen times 'b', tag 7 thirteen times 'h'.
    std::string image(13, char('a' + tag % 26));
    ASSERT_TRUE(s.append_stream(f, 1, image.data(), image.size(), 13));
    ASSERT_TRUE(s.append_stream(f, 2, &tag, sizeof tag, 1));
    ASSERT_TRUE(s.publish_frame(f, sim_time));
}

// The outcome of one copy attempt. Look at result first: meta and bytes describe a frame only when
// it is CopyResult::copied.
struct Copied {
    CopyResult result;
    FrameCopy meta;
    std::vector<std::byte> bytes;
};

// Asks for the latest frame if its number is above newer_than; 0 accepts the first frame too, as
// numbers start at 1. The callback learns the payload size and hands back room for it, so the
// vector must be resized before its data pointer is taken.
Copied copy_latest(Client& c, uint64_t newer_than) {
    Copied out;
    out.result = c.copy_latest_frame(newer_than, out.meta, [&](uint32_t n) {
        out.bytes.resize(n);
        return out.bytes.data();
    });
    return out;
}

// The payload bytes of slot `index` of a server's region, padding included.
std::vector<std::byte> slot_payload(const Client& c, uint32_t index, uint32_t n) {
    // Reads the mapped region directly and bypasses the client's copying code, which makes it an
    // independent reference for the copied bytes. The payload begins 64 bytes into the slot, after
    // the slot header. Neither index nor n is checked against the region.
    const RegionView v = c.mapping_owner()->view();
    const RegionHeader& h = *v.header();
    const std::byte* p = v.base + slot_offset(h.frames_offset, h.slot_stride, index) + 64;
    return std::vector<std::byte>(p, p + n);
}

TEST(CopyLatestFrame, CopiesThePayloadAsItStandsAndOnlyNewerFrames) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // A region without a publication yields none, which tells the caller to wait and not to retry
    // at once.
    EXPECT_EQ(copy_latest(c, 0).result, CopyResult::none);

    publish_two(s, 7, 1.5);
    Copied got = copy_latest(c, 0);
    ASSERT_EQ(got.result, CopyResult::copied);
    EXPECT_EQ(got.meta.frame_id, 1u);
    EXPECT_EQ(got.meta.sim_time, 1.5);
    EXPECT_EQ(got.meta.tlv_count, 2u);
    EXPECT_EQ(got.meta.payload_bytes, 48u + 32u);  // two records, each padded to 16
    // The first frame lies in slot 0. Comparing all 80 bytes includes the padding, which has to
    // travel too because the checksum covers it.
    EXPECT_EQ(got.bytes, slot_payload(c, 0, 80));
    EXPECT_EQ(got.meta.checksum, frame_checksum(got.bytes.data(), got.bytes.size()));

    // The bound is exclusive: frame 1 is the latest, and a caller that already has number 1 gets
    // nothing until frame 2 is out.
    EXPECT_EQ(copy_latest(c, 1).result, CopyResult::none);
    publish_two(s, 8, 2.5);
    EXPECT_EQ(copy_latest(c, 1).meta.frame_id, 2u);
}

// Nothing that looking again would change is "overtaken": a copier that
// retries at once on that result would spin for as long as it lasts.
TEST(CopyLatestFrame, AnEmptyPublicationIsNoFrame) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    publish_two(s, 7, 1.5);
    // A frame begun and published without a record. It takes number 2 and becomes the latest
    // publication, so frame 1 is no longer offered even to a caller that asks with 0.
    FrameHandle empty = s.begin_frame();
    ASSERT_TRUE(s.publish_frame(empty, 2.5));
    EXPECT_EQ(copy_latest(c, 0).result, CopyResult::none);
    EXPECT_EQ(copy_latest(c, 1).result, CopyResult::none);
    publish_two(s, 8, 3.5);
    // Number 3, because the empty publication used up number 2.
    EXPECT_EQ(copy_latest(c, 1).meta.frame_id, 3u);
}

TEST(CopyLatestFrame, ACopyOfASlotBegunAgainIsOvertaken) {
    testing::TestRegionName name;
    ServerConfig one_slot = config(name.str());
    // With a single slot the next frame has to land on the one being copied; with three, beginning
    // one more frame would leave it alone.
    one_slot.slots = 1;
    Server s;
    ASSERT_TRUE(s.create(one_slot, two_streams()));
    publish_two(s, 7, 1.5);
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // The publisher begins its next frame in the only slot while the copy
    // is being made.
    FrameCopy meta;
    std::vector<std::byte> room;
    const CopyResult r = c.copy_latest_frame(0, meta, [&](uint32_t n) {
        room.resize(n);
        // Runs once the size is known and before the bytes are handed over, which places the
        // overlap at a fixed point without a second thread. The handle is dropped: beginning a
        // frame is enough to spoil the copy, and no publication follows.
        s.begin_frame();
        return room.data();
    });
    EXPECT_EQ(r, CopyResult::overtaken);
}

TEST(PublishPayload, ACopyDamagedOnTheWayIsCaughtAtTheFarEnd) {
    testing::TestRegionName origin_name;
    const SecondName copy_name(origin_name);
    Server origin, copy;
    ASSERT_TRUE(origin.create(config(origin_name.str()), two_streams()));
    ASSERT_TRUE(copy.create(config(copy_name.str()), two_streams()));
    publish_two(origin, 7, 1.5);
    Client c;
    ASSERT_TRUE(c.open(origin_name.str()));
    Copied got = copy_latest(c, 0);
    ASSERT_EQ(got.result, CopyResult::copied);
    // Flips one bit after the copy succeeded, while the length and checksum passed on are still
    // those of the origin. The checksum taken at the origin therefore guards the whole way, not
    // just the copy out of the region.
    got.bytes[30] ^= std::byte{1};
    EXPECT_EQ(copy.publish_payload(got.bytes.data(), got.meta.payload_bytes, got.meta.tlv_count,
                                   got.meta.sim_time, got.meta.checksum),
              PayloadPublish::checksum_mismatch);
}

TEST(PublishPayload, RepublishesAFrameByteForByte) {
    testing::TestRegionName origin_name;
    const SecondName copy_name(origin_name);
    Server origin, copy;
    ASSERT_TRUE(origin.create(config(origin_name.str()), two_streams()));
    ASSERT_TRUE(copy.create(config(copy_name.str()), two_streams()));
    Client from, to;
    ASSERT_TRUE(from.open(origin_name.str()));
    ASSERT_TRUE(to.open(copy_name.str()));

    publish_two(origin, 9, 3.25);
    const Copied got = copy_latest(from, 0);
    ASSERT_EQ(got.result, CopyResult::copied);
    // The origin's record count, time and checksum are passed along with the bytes, so the far
    // region is given them and needs no values from the records themselves.
    ASSERT_EQ(copy.publish_payload(got.bytes.data(), got.meta.payload_bytes, got.meta.tlv_count,
                                   got.meta.sim_time, got.meta.checksum),
              PayloadPublish::published);

    FrameView a, b;
    ASSERT_TRUE(from.read_latest_frame(a));
    ASSERT_TRUE(to.read_latest_frame(b));
    EXPECT_EQ(b.sim_time, 3.25);
    EXPECT_EQ(b.tlv_count, 2u);
    // This is the far region's first frame, hence slot 0. The raw comparison covers headers and
    // padding, while the loop below checks that the records also read back alike through the
    // client.
    EXPECT_EQ(slot_payload(to, 0, 80), got.bytes);
    ASSERT_EQ(b.streams.size(), a.streams.size());
    for (size_t i = 0; i < a.streams.size(); ++i) {
        EXPECT_EQ(b.streams[i].stream_id, a.streams[i].stream_id);
        EXPECT_EQ(b.streams[i].elem_count, a.streams[i].elem_count);
        // Has to hold before the memcmp, which uses the origin's length for both sides; the same
        // goes for the stream count asserted ahead of the loop.
        ASSERT_EQ(b.streams[i].bytes, a.streams[i].bytes);
        EXPECT_EQ(std::memcmp(b.streams[i].data, a.streams[i].data, a.streams[i].bytes), 0);
    }
}

TEST(PublishPayload, PublishesNothingThatFailsOrDoesNotFit) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // Filler and not well-formed records. It is still published below with a record count of 0, so
    // a matching checksum and a fitting size are what decides here.
    std::vector<std::byte> payload(64, std::byte{0x5A});
    const uint32_t sum = frame_checksum(payload.data(), payload.size());

    EXPECT_EQ(s.publish_payload(payload.data(), 64, 0, 1.0, sum ^ 1),
              PayloadPublish::checksum_mismatch);
    // One byte above the capacity of 4096. The buffer holds only 64 bytes, so this call relies on
    // the size being refused before the payload is read.
    EXPECT_EQ(s.publish_payload(payload.data(), 4097, 0, 1.0, sum), PayloadPublish::refused);
    // Both failures must leave the publication number alone, or a waiting consumer would wake up
    // for a frame that does not exist.
    EXPECT_EQ(c.header_info()->frame_seq, 0u);
    EXPECT_EQ(c.mapping_owner()->view().header()->frame_counter, 0u);  // no slot begun
    FrameView f;
    EXPECT_FALSE(c.read_latest_frame(f));

    EXPECT_EQ(s.publish_payload(payload.data(), 64, 0, 1.0, sum), PayloadPublish::published);
    // The number moves from 0 to 1, so the two failed calls before it left no gap.
    EXPECT_EQ(c.header_info()->frame_seq, 1u);

    Server unmapped;
    // A server that never created or resumed a region has nowhere to copy to and answers refused,
    // even though size and checksum are good.
    EXPECT_EQ(unmapped.publish_payload(payload.data(), 64, 0, 1.0, sum), PayloadPublish::refused);
}

// relay_payload checks as it copies into the next slot: whatever fails, the
// latest frame stays readable as it was, and a good frame after any number of
// failures is published byte for byte.
TEST(RelayPayload, FailuresLeaveTheLatestFrameReadableWhateverTheSlots) {
    // One slot is the special case, as there is no spare slot to copy into. Two is the least that
    // has one, and three is what config() uses.
    for (const uint32_t slots : {1u, 2u, 3u}) {
        SCOPED_TRACE(slots);
        testing::TestRegionName origin_name;
        const SecondName copy_name(origin_name);
        ServerConfig copy_config = config(copy_name.str());
        copy_config.slots = slots;
        Server origin, copy;
        ASSERT_TRUE(origin.create(config(origin_name.str()), two_streams()));
        ASSERT_TRUE(copy.create(copy_config, two_streams()));
        Client from, to;
        ASSERT_TRUE(from.open(origin_name.str()));
        ASSERT_TRUE(to.open(copy_name.str()));
        // Takes the checksum apart from the copy, so that a test can spoil either the bytes or the
        // checksum and keep the other intact.
        const auto relay = [&](const Copied& got, uint32_t checksum) {
            return copy.relay_payload(got.bytes.data(), got.meta.payload_bytes, got.meta.tlv_count,
                                      got.meta.sim_time, checksum);
        };

        publish_two(origin, 1, 1.0);
        const Copied first = copy_latest(from, 0);
        ASSERT_EQ(relay(first, first.meta.checksum), PayloadPublish::published);
        publish_two(origin, 2, 2.0);
        Copied second = copy_latest(from, 1);
        ASSERT_EQ(second.result, CopyResult::copied);
        // Read after the first good relay, as the value the one-slot case must still show once all
        // failures are through.
        const uint32_t counter = to.mapping_owner()->view().header()->frame_counter;
        // Two failures per round: with 3 slots that is 7 rounds and 14 failures, more than enough
        // to go round all slots. An attempt that moved on after failing would sooner or later
        // reach the slot of the frame that must stay readable.
        for (uint32_t i = 0; i < 2 * slots + 1; ++i) {
            Copied damaged = second;
            // A different byte is damaged in each round, starting at the payload's first one, so
            // damage in a record header is covered as well.
            damaged.bytes[i % damaged.bytes.size()] ^= std::byte{1};
            EXPECT_EQ(relay(damaged, second.meta.checksum), PayloadPublish::checksum_mismatch);
            EXPECT_EQ(relay(second, second.meta.checksum ^ 1), PayloadPublish::checksum_mismatch);
            FrameView f;
            ASSERT_TRUE(to.read_latest_frame(f));
            EXPECT_EQ(f.frame_id, 1u);
            EXPECT_EQ(f.sim_time, 1.0);
            // The content written for tag 1. It shows that the payload itself survived, not only
            // the number and time in the slot.
            EXPECT_EQ(std::memcmp(f.streams[0].data, "bbbbbbbbbbbbb", 13), 0);
        }
        if (slots == 1) {  // checked before the only slot is begun
            EXPECT_EQ(to.mapping_owner()->view().header()->frame_counter, counter);
        }

        ASSERT_EQ(relay(second, second.meta.checksum), PayloadPublish::published);
        FrameView f;
        ASSERT_TRUE(to.read_latest_frame(f));
        EXPECT_EQ(f.frame_id, 2u);
        EXPECT_EQ(f.sim_time, 2.0);
        EXPECT_EQ(f.tlv_count, 2u);
        // Number n lies in slot (n - 1) % slots, so with 3 slots number 5 is in slot 1. The index
        // is taken from the header's last_frame_number and not assumed from the two publications,
        // since failed attempts came between them.
        const uint32_t index = (to.mapping_owner()->view().header()->last_frame_number - 1) % slots;
        EXPECT_EQ(slot_payload(to, index, 80), second.bytes);
    }
}

TEST(ServerResume, TakesOverTheSameLayoutKeepingEntriesAndNumbers) {
    testing::TestRegionName name;
    // Held by pointer so that the first publisher can be destroyed in the middle of the test while
    // the client keeps its mapping.
    auto first = std::make_unique<Server>();
    ASSERT_TRUE(first->create(config(name.str()), two_streams()));
    publish_two(*first, 1, 1.0);
    publish_two(*first, 2, 2.0);
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // Sent while the first publisher is alive but never polled by it, so the message has to
    // survive in the region until the second one asks.
    ASSERT_TRUE(c.send_control(0x3000, "hi", 2));
    const HeaderReport before = *c.header_info();
    first.reset();  // the publisher is gone; the region stays

    Server second;
    ASSERT_TRUE(second.resume(config(name.str()), two_streams()));
    const HeaderReport after = *second.header_info();
    // An unchanged session means that the attached client may go on reading without opening the
    // region again. A create in place of the resume would have cleared its reader entry and the
    // message.
    EXPECT_EQ(after.session_id, before.session_id);
    EXPECT_EQ(after.readers_connected, 1u);
    // The consumer's message is still there to be taken.
    const auto messages = second.poll_control(8);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].data, "hi");

    publish_two(second, 3, 3.0);
    FrameView f;
    ASSERT_TRUE(c.read_latest_frame(f));
    EXPECT_EQ(f.frame_id, 3u);  // numbers go on from where they were
    EXPECT_EQ(f.sim_time, 3.0);
}

TEST(ServerResume, RefusesAnythingElse) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));

    std::vector<StreamDescriptor> renamed = two_streams();
    // As long as "pose", so the directory keeps its size and differs in one byte only. A
    // comparison of sizes or stream counts would not notice it.
    renamed[1].name = "posf";
    ServerConfig bigger = config(name.str());
    bigger.frame_bytes_cap += 64;
    ServerConfig more_slots = config(name.str());
    more_slots.slots = 4;
    struct Case {
        const char* what;
        ServerConfig config;
        std::vector<StreamDescriptor> streams;
    };
    const Case cases[] = {
        {"other directory", config(name.str()), renamed},
        {"fewer streams", config(name.str()), {two_streams()[0]}},
        {"other frame capacity", bigger, two_streams()},
        {"other slot count", more_slots, two_streams()},
        {"no such region", config(name.str() + "_none"), two_streams()},
    };
    // A fresh server for each case, so that is_mapped() speaks of this attempt alone. A refused
    // resume must not leave a mapping behind.
    for (const Case& c : cases) {
        Server other;
        EXPECT_FALSE(other.resume(c.config, c.streams)) << c.what;
        EXPECT_FALSE(other.is_mapped()) << c.what;
    }
    // The matching layout is still accepted after the five refusals, which therefore did not spoil
    // the region. The first server is still mapped meanwhile, so resume does not depend on its
    // having let go.
    Server same;
    EXPECT_TRUE(same.resume(config(name.str()), two_streams()));
}

TEST(WaitForPublication, ReturnsOnAPublicationAndTimesOutWithout) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // The wait ends when the number differs from the one given, not when it exceeds it: 7 against
    // 0 returns at once, even with a timeout of 0.
    EXPECT_TRUE(c.wait_for_publication(7, 0));  // the number is 0 already
    const auto t0 = std::chrono::steady_clock::now();
    // Timeouts are in nanoseconds, so this is 50 ms. The check after it makes sure that the wait
    // did not give up early.
    EXPECT_FALSE(c.wait_for_publication(0, 50'000'000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

    // The delay makes it likely that the main thread is already waiting. The result does not hang
    // on it: a publication made before the wait has moved the number from 0 to 1, which ends the
    // wait as well.
    std::thread publisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        publish_two(s, 1, 1.0);
    });
    // Ten seconds is only an upper bound for a slow machine; the publication normally ends the
    // wait after about 20 ms.
    EXPECT_TRUE(c.wait_for_publication(0, 10'000'000'000));
    // Joined before the copy below, so the publisher is done with the server and the frame is
    // complete.
    publisher.join();
    FrameCopy meta;
    std::vector<std::byte> room;
    EXPECT_EQ(c.copy_latest_frame(0, meta,
                                  [&](uint32_t n) {
                                      room.resize(n);
                                      return room.data();
                                  }),
              CopyResult::copied);
    EXPECT_FALSE(Client().wait_for_publication(0, 0));  // nothing attached
}

TEST(ShmMappingIdentity, TellsTheObjectHeldFromOneCreatedAnewUnderItsName) {
    testing::TestRegionName name;
    Server s;
    ASSERT_TRUE(s.create(config(name.str()), two_streams()));
    Client c;
    ASSERT_TRUE(c.open(name.str()));
    // Keeps the mapping itself in hand, to ask it about the name after the object behind that name
    // has changed.
    const auto mapping = c.mapping_owner();
    EXPECT_TRUE(mapping->names_this_object(name.str()));

    // Removes the name only. The object lives on as long as it is mapped, so client and server
    // still hold the old one while a new one can be created under the same name.
    ASSERT_EQ(::shm_unlink(name.str().c_str()), 0);
    EXPECT_FALSE(mapping->names_this_object(name.str()));  // gone
    Server again;
    ASSERT_TRUE(again.create(config(name.str()), two_streams()));
    EXPECT_FALSE(mapping->names_this_object(name.str()));  // another object
    // A mapping that holds nothing matches no name, even one that exists at this moment.
    EXPECT_FALSE(ShmMapping().names_this_object(name.str()));
}

}  // namespace
}  // namespace zelk
