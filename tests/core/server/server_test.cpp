/*
 * Checks what a publisher writes into its shared memory object and what becomes of an object that
 * is created again or taken over. Most checks go round the Server's own accessors: object_bytes
 * fetches the object by name and at picks values at fixed offsets, so the layout is pinned down as
 * another process sees it. ConsumerMapping plays the other side, applying the reader table
 * functions to a second mapping so that a claim, a wait or a release can be set before or after a
 * re-creation. Repeated creations under one name work on the same object, so earlier contents
 * matter.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#include <zelk_core/checksum.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

// The bytes of a named object as another process would see them.
std::vector<std::byte> object_bytes(const std::string& name) {
    // Opens the object afresh by name and copies it, so the result is a snapshot that later
    // changes do not touch. An object that cannot be opened gives an empty vector.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    struct stat st{};
    ::fstat(fd, &st);
    std::vector<std::byte> out(size_t(st.st_size));
    // A short or failed read also ends as an empty vector, so that a size check fails and zero
    // bytes are not mistaken for contents.
    if (::pread(fd, out.data(), out.size(), 0) != ssize_t(out.size())) out.clear();
    ::close(fd);
    return out;
}

// Copies the value out, since an offset into a byte vector promises no alignment for T. The offset
// is not checked; the caller has to know that the object is large enough.
template <class T>
T at(const std::vector<std::byte>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Sets the name only, so the sizes are the ones HoldsTheDefaultsOfCreate pins down. The fixed
// offsets and the 267584 bytes used below follow from them.
ServerConfig defaults(const std::string& name) { return ServerConfig{.name = name}; }

TEST(ServerConfig, HoldsTheDefaultsOfCreate) {
    const ServerConfig c;
    EXPECT_EQ(c.slots, 3u);
    EXPECT_EQ(c.reader_slots, 16u);
    EXPECT_EQ(c.static_bytes_cap, 4096u);
    EXPECT_EQ(c.frame_bytes_cap, 65536u);
    EXPECT_EQ(c.control_per_reader, 4096u);
}

TEST(ServerCreate, WritesHeaderAndInitialState) {
    testing::TestRegionName name;
    // Dirty the object first so that the initialisation is visible.
    {
        const int fd = ::shm_open(name.str().c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The exact size of a default region: the slots start at 70784 and there are 3 of 65600
        // bytes, 70784 + 196800 = 267584. With that size the filler reaches the last slot.
        ASSERT_EQ(::ftruncate(fd, 267584), 0);
        std::vector<char> junk(267584, char(0xAB));
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
        ::close(fd);
    }
    Server server;
    // One stream gives a directory of 48 bytes, which is the static size and the length hashed in
    // the checks below.
    StreamDescriptor s;
    s.id = 5;
    s.name = "pos";
    ASSERT_TRUE(server.create(defaults(name.str()), {s}));
    const auto b = object_bytes(name.str());
    ASSERT_EQ(b.size(), 267584u);

    EXPECT_EQ(at<uint64_t>(b, 0x00), kMagic);
    // Checked as a single byte too, which fixes the order in which the magic lies in memory and
    // not just its value as an integer.
    EXPECT_EQ(at<uint8_t>(b, 0x00), uint8_t('M'));
    EXPECT_EQ(at<uint64_t>(b, 0x08), 2u);
    EXPECT_EQ(at<uint32_t>(b, 0x10), kEndianTag);
    EXPECT_NE(at<uint64_t>(b, 0x18), 0u);
    EXPECT_EQ(at<uint32_t>(b, 0x20), 1u);  // static_gen
    // The hash covers the 48 directory bytes in use, starting after the 128-byte header, and not
    // the whole static capacity of 4096.
    EXPECT_EQ(at<uint64_t>(b, 0x28), fnv1a64(b.data() + 128, 48));
    EXPECT_EQ(at<uint32_t>(b, 0x30), 128u);
    EXPECT_EQ(at<uint32_t>(b, 0x34), 4096u);
    EXPECT_EQ(at<uint32_t>(b, 0x38), 48u);
    EXPECT_EQ(at<uint32_t>(b, 0x3C), 3u);
    // The distance between slots: 65536 payload bytes and a slot header of 64.
    EXPECT_EQ(at<uint32_t>(b, 0x40), 65600u);
    EXPECT_EQ(at<uint32_t>(b, 0x44), 70784u);
    EXPECT_EQ(at<uint32_t>(b, 0x48), 65536u);
    EXPECT_EQ(at<uint32_t>(b, 0x4C), 16u);
    EXPECT_EQ(at<uint32_t>(b, 0x50), 64u);
    // The areas follow one another: 128 + 4096 = 4224 for the reader entries, 16 entries of 64
    // bytes more make 5248 for the control rings, and 16 rings of 4096 make 70784 for the slots.
    EXPECT_EQ(at<uint32_t>(b, 0x54), 4224u);
    EXPECT_EQ(at<uint32_t>(b, 0x58), 5248u);
    EXPECT_EQ(at<uint32_t>(b, 0x5C), 4096u);
    EXPECT_EQ(at<uint32_t>(b, 0x60), 4096u);
    // The object was full of 0xAB, so a zero here was written by create and is not just fresh
    // memory.
    for (size_t off : {0x14, 0x24, 0x64, 0x70, 0x74, 0x78, 0x7C}) {
        EXPECT_EQ(at<uint32_t>(b, off), 0u) << off;
    }
    EXPECT_EQ(at<uint64_t>(b, 0x68), 0u);

    for (uint32_t i = 0; i < 16; ++i) {
        const size_t e = 4224 + 64 * i;
        // The fields, the waiting mark, the ring's writer lock and the lock
        // owner are cleared, the reserved tail left alone.
        for (size_t off = 0; off < 48; ++off) ASSERT_EQ(at<uint8_t>(b, e + off), 0) << i;
        EXPECT_EQ(at<uint8_t>(b, e + 48), 0xAB);
        const size_t r = 5248 + 4096 * i;
        // Only the first 16 bytes of a ring are reset. The byte after them still holds the filler,
        // so creation does not pay for clearing ring contents.
        EXPECT_EQ(at<uint64_t>(b, r), 0u);
        EXPECT_EQ(at<uint64_t>(b, r + 8), 0u);
        EXPECT_EQ(at<uint8_t>(b, r + 16), 0xAB);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        const size_t slot = 70784 + 65600 * i;
        // A slot starts with the same non-zero value as the header holds at 0x18. The 28 bytes
        // after it are cleared, and from byte 36 on the old contents stay.
        EXPECT_EQ(at<uint64_t>(b, slot), at<uint64_t>(b, 0x18));
        for (size_t off = 8; off < 36; ++off) ASSERT_EQ(at<uint8_t>(b, slot + off), 0) << i;
        EXPECT_EQ(at<uint8_t>(b, slot + 36), 0xAB);
    }
}

// One slot, no reader slots unless asked, no static area beyond the directory.
ServerConfig tiny(const std::string& name, uint32_t frame_bytes_cap, uint32_t control_per_reader,
                  uint32_t reader_slots = 0) {
    // A static capacity of 0 does not mean no room: it is derived from the directory, as
    // StaticCapacityFollowsTheDirectory shows. Small sizes keep the expected offsets easy to work
    // out by hand.
    return ServerConfig{.name = name,
                        .slots = 1,
                        .reader_slots = reader_slots,
                        .static_bytes_cap = 0,
                        .frame_bytes_cap = frame_bytes_cap,
                        .control_per_reader = control_per_reader};
}

TEST(ServerCreate, Refusals) {
    testing::TestRegionName name;
    StreamDescriptor pos;
    pos.name = "pos";
    struct Case {
        const char* what;
        ServerConfig config;
        std::vector<StreamDescriptor> streams;
    };
    // The size cases sit right at their limits. A capacity of 32 is below the 48 bytes that one
    // stream needs. 0xFFFFFF40 is 2^32 - 192, and with 128 bytes of region header and 64 of slot
    // header the region comes to exactly 2^32, one more than 32 bits hold. 0xFFFFFFC1 taken up to
    // a multiple of 64 is 2^32 as well, which would become 0 in 32 bits. The name with a zero byte
    // is built with an explicit length, or it would end at the "a".
    const Case cases[] = {
        {"empty name", ServerConfig{.name = ""}, {}},
        {"no slots", ServerConfig{.name = name.str(), .slots = 0}, {}},
        {"no frame capacity", ServerConfig{.name = name.str(), .frame_bytes_cap = 0}, {}},
        {"static capacity below the directory",
         ServerConfig{.name = name.str(),
                      .static_bytes_cap = 32,
                      .frame_bytes_cap = 64,
                      .control_per_reader = 64},
         {pos}},
        {"region of 2^32 bytes", tiny(name.str(), 0xFFFFFF40u, 0), {}},
        {"truncated control stride", tiny(name.str(), 64, 0xFFFFFFC1u), {}},
        {"zero byte in the name", tiny(std::string("a\0b", 3), 64, 0), {}},
    };
    for (const Case& c : cases) {
        Server server;
        // Starts from a working region, so the checks after it show that a refused create also
        // gives up the mapping the server had before.
        ASSERT_TRUE(server.create(defaults(name.str()), {}));
        EXPECT_FALSE(server.create(c.config, c.streams)) << c.what;
        EXPECT_FALSE(server.is_mapped()) << c.what;
        EXPECT_FALSE(server.header_info()) << c.what;
    }
}

TEST(ServerCreate, StaticCapacityFollowsTheDirectory) {
    testing::TestRegionName name;
    StreamDescriptor pos;
    pos.name = "pos";
    Server server;
    ASSERT_TRUE(server.create(tiny(name.str(), 64, 0), {pos}));
    const auto b = object_bytes(name.str());
    // The 48 directory bytes are rounded up to 64, which puts the reader entries at 128 + 64 =
    // 192.
    EXPECT_EQ(at<uint32_t>(b, 0x34), 64u);   // static_bytes_cap
    EXPECT_EQ(at<uint32_t>(b, 0x38), 48u);   // static_size
    EXPECT_EQ(at<uint32_t>(b, 0x54), 192u);  // readers_offset
}

TEST(ServerCreate, EmptyDirectoryLeavesGenerationZero) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(tiny(name.str(), 1, 0), {}));
    const auto b = object_bytes(name.str());
    EXPECT_EQ(at<uint32_t>(b, 0x20), 0u);
    EXPECT_EQ(at<uint64_t>(b, 0x28), 0u);
    EXPECT_EQ(at<uint32_t>(b, 0x38), 0u);
    // A header of 128 bytes and one slot: 64 bytes of slot header and 1 of payload, rounded up
    // from 65 to 128.
    EXPECT_EQ(b.size(), 128u + 128u);
}

TEST(ServerCreate, ObjectIsPrivateToItsOwner) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    struct stat st{};
    // On Linux the object shows up as a file in /dev/shm. The region name brings its own leading
    // slash, so plain concatenation gives the path.
    ASSERT_EQ(::stat(("/dev/shm" + name.str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerCreate, RecreatingSmallerNeverShrinksTheObject) {
    // A consumer still mapping the far end of the old region must never
    // touch pages past the object's end.
    testing::TestRegionName name;
    Server big, small;
    ASSERT_TRUE(big.create(defaults(name.str()), {}));
    const int fd = ::shm_open(name.str().c_str(), O_RDWR, 0);
    void* old = ::mmap(nullptr, 267584, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(old, MAP_FAILED);
    // Touches the last byte of the big region through a separate mapping. The non-zero value lets
    // the check below tell a tail that was handed back from one left alone.
    static_cast<volatile char*>(old)[267583] = 1;

    ASSERT_TRUE(small.create(tiny(name.str(), 64, 64, 1), {}));
    EXPECT_EQ(object_bytes(name.str()).size(), 267584u);
    // Had the object been truncated to the small region, this read would raise SIGBUS instead of
    // giving 0. The volatile access makes sure that memory is really read.
    EXPECT_EQ(static_cast<volatile char*>(old)[267583], 0);  // tail handed back, reads as zero
    EXPECT_EQ(small.header_info()->frame_bytes_cap, 64u);
    ::munmap(old, 267584);
    ::close(fd);
}

TEST(ServerCreate, DestroyKeepsTheNameAndIsIdempotent) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    // Destroyed twice on purpose: the second call finds nothing mapped and must do no harm. The
    // name stays, which lets a later publisher create or resume under it.
    server.destroy();
    server.destroy();
    EXPECT_FALSE(server.header_info());
    EXPECT_EQ(object_bytes(name.str()).size(), 267584u);
}

// A consumer's own mapping of a region, to interleave its steps with the publisher's.
struct ConsumerMapping {
    // Maps the object at the size it has now. As a re-creation keeps the object and does not
    // shrink it, the mapping stays valid across later creates and shows their effect at once.
    explicit ConsumerMapping(const std::string& name) {
        fd = ::shm_open(name.c_str(), O_RDWR, 0);
        struct stat st{};
        ::fstat(fd, &st);
        size = size_t(st.st_size);
        base = static_cast<std::byte*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~ConsumerMapping() {
        ::munmap(base, size);
        ::close(fd);
    }
    RegionHeader& header() const { return *reinterpret_cast<RegionHeader*>(base); }
    // Goes by the readers_offset currently in the header, so it follows a re-creation that moves
    // the table. The index is not checked against reader_slots.
    ReaderEntry& entry(uint32_t i) const {
        return *reinterpret_cast<ReaderEntry*>(base + header().readers_offset + 64 * i);
    }
    // Counts what the table itself says, to compare with the header's running count. An entry with
    // in_use set but no reader_id is a claim under way and does not count.
    uint32_t held() const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < header().reader_slots; ++i)
            n += entry(i).in_use == 1 && entry(i).reader_id != 0;
        return n;
    }
    int fd = -1;
    size_t size = 0;
    std::byte* base = nullptr;
};

TEST(ServerCreate, ConnectedCountStaysExactWhenAClaimSpansARecreation) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    ConsumerMapping consumer(name.str());

    // A claim begun on the old region and completed on the new one.
    ASSERT_TRUE(try_take_entry(consumer.entry(0)));
    // The re-creation falls between the two halves of the claim. The result of complete_claim is
    // left unasserted: whatever it decides, the header's count has to agree with the table.
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    complete_claim(consumer.header(), consumer.entry(0), 42, 1000);
    EXPECT_EQ(consumer.header().readers_connected, consumer.held());
    release_entry(consumer.header(), consumer.entry(0), 42);
    EXPECT_EQ(consumer.header().readers_connected, 0u);
    EXPECT_EQ(consumer.held(), 0u);

    // A holder waiting for frames when the region is re-created: its mark
    // and its share of waiting_consumers go with its entry, nothing wraps.
    ASSERT_TRUE(try_take_entry(consumer.entry(2)));
    ASSERT_TRUE(complete_claim(consumer.header(), consumer.entry(2), 44, 1000));
    ASSERT_TRUE(mark_waiting(consumer.header(), consumer.entry(2), wait_tag(44)));
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    EXPECT_EQ(consumer.header().readers_connected, 0u);
    EXPECT_EQ(consumer.header().waiting_consumers, 0u);
    // The re-creation has already taken the mark away, so this must not subtract again: the
    // counter is unsigned, and one below 0 would read as 4294967295.
    unmark_waiting(consumer.header(), consumer.entry(2), wait_tag(44));
    EXPECT_EQ(consumer.header().waiting_consumers, 0u);

    // A claim completed on the old region and released on the new one.
    ASSERT_TRUE(try_take_entry(consumer.entry(1)));
    complete_claim(consumer.header(), consumer.entry(1), 43, 1000);
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    // The entry was cleared by the re-creation and no longer belongs to 43, so the release has
    // nothing to take off the count, which stays at 0.
    release_entry(consumer.header(), consumer.entry(1), 43);
    EXPECT_EQ(consumer.header().readers_connected, 0u);
    EXPECT_EQ(consumer.held(), 0u);
}

TEST(ServerCreate, ConnectedCountLeftImpossiblyHighStartsAfresh) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    ConsumerMapping consumer(name.str());
    consumer.header().readers_connected = 1000;  // more than 16 entries can account for
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    EXPECT_EQ(consumer.header().readers_connected, 0u);
    // 3 is within what 16 entries can account for, so create cannot tell it from a true count and
    // leaves it, although no entry is held here.
    consumer.header().readers_connected = 3;  // claims in progress, perhaps: kept
    ASSERT_TRUE(server.create(defaults(name.str()), {}));
    EXPECT_EQ(consumer.header().readers_connected, 3u);
}

TEST(ServerResume, ReapsTheTableItTookOver) {
    testing::TestRegionName name;
    Server first;
    ASSERT_TRUE(first.create(defaults(name.str()), {}));
    ConsumerMapping consumer(name.str());
    ASSERT_TRUE(try_take_entry(consumer.entry(3)));
    // Reader 45 claims with the time 1000, the value its age is measured from below.
    ASSERT_TRUE(complete_claim(consumer.header(), consumer.entry(3), 45, 1000));
    Server second;
    ASSERT_TRUE(second.resume(defaults(name.str()), {}));
    // At time 2000 the entry is 1000 old against a limit of 10, so it is reaped. The second server
    // never saw the claim and finds it in the shared table alone; the count in the header goes
    // down with it.
    EXPECT_EQ(second.reap_stale_readers(2000, 10), 1u);
    EXPECT_EQ(consumer.held(), 0u);
    EXPECT_EQ(consumer.header().readers_connected, 0u);
}

}  // namespace
}  // namespace zelk
