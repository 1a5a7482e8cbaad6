/*
 * Checks the reader table of a region: where its entries lie, how a scan over them is bounded, and
 * how an entry is claimed, committed and released. A claim takes the entry with try_take_entry and
 * then commits its token with complete_claim, which also counts the reader in the header;
 * release_entry undoes both for the token's holder. The tests play the competing processes in one
 * thread by changing the entry between these steps. The last test forks a child to check the
 * process liveness test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>
#include <zelk_core/reader_table.hpp>

#include "os/process.hpp"

namespace zelk {
namespace {

TEST(ReaderEntries, AddressesStayInsideTheMapping) {
    std::vector<uint64_t> memory(64);  // 512 bytes
    const RegionView region{reinterpret_cast<std::byte*>(memory.data()), 512};
    // Entry 5 covers bytes 448 to 512 (128 + 5 * 64, plus 64), so it just fits; entry 6 would
    // start at the end of the mapping.
    EXPECT_NE(reader_entry_at(region, 128, 64, 5), nullptr);
    EXPECT_EQ(reader_entry_at(region, 128, 64, 6), nullptr);
    EXPECT_EQ(reader_entry_at(region, 128, 8, 0), nullptr);   // aliasing stride
    EXPECT_EQ(reader_entry_at(region, 130, 64, 0), nullptr);  // misaligned
    // The product of stride and index is just under 2^64 here, far outside the 512 bytes.
    EXPECT_EQ(reader_entry_at(region, 0xFFFFFFC0u, 0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    // (512 - 128) / 64 leaves room for six entries. A stride of 0 has to give 0 rather than a
    // division by zero.
    EXPECT_EQ(reader_entry_limit(region, 128, 64), 6u);
    EXPECT_EQ(reader_entry_limit(region, 128, 0), 0u);
    EXPECT_EQ(reader_entry_limit(region, 512, 64), 0u);
    // An offset inside the header (read while a re-creation had zeroed it).
    EXPECT_EQ(reader_entry_at(region, 0, 64, 2), nullptr);
    EXPECT_EQ(reader_entry_limit(region, 64, 64), 0u);
}

TEST(ReaderEntries, ScanIsBoundedByTheMappingWhateverTheHeaderSays) {
    std::vector<uint64_t> memory(64);  // 512 bytes: entries 0-5 from offset 128
    const RegionView region{reinterpret_cast<std::byte*>(memory.data()), 512};
    RegionHeader header{};
    header.reader_stride = 64;
    // The callback returns whether to go on. It records the index first, so stop_after = 2 still
    // reports entries 0 and 1.
    const auto visited = [&](uint32_t stop_after = UINT32_MAX) {
        std::vector<uint32_t> seen;
        for_each_entry(region, header, 128, [&](uint32_t i, ReaderEntry&) {
            seen.push_back(i);
            return seen.size() < stop_after;
        });
        return seen;
    };
    header.reader_slots = 4;
    EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(visited(2), (std::vector<uint32_t>{0, 1}));
    // The scan ends at the smaller of the header's count and what fits in the mapping, six entries
    // here.
    header.reader_slots = 0xFFFFFFFFu;  // forged
    EXPECT_EQ(visited(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    header.reader_stride = 8;  // entries would alias
    EXPECT_TRUE(visited().empty());
}

TEST(ReaderEntries, ReleaseTakesTheTokenFirst) {
    RegionHeader header{};
    ReaderEntry e{};
    ASSERT_TRUE(try_take_entry(e));
    EXPECT_FALSE(try_take_entry(e));
    // Taking the entry only sets it in use; the token and the reader count come with this second
    // step.
    complete_claim(header, e, 42, 1000);
    EXPECT_EQ(header.readers_connected, 1u);
    EXPECT_TRUE(entry_held_by(e, 42));
    EXPECT_FALSE(release_entry(header, e, 41));  // someone else's token
    EXPECT_TRUE(release_entry(header, e, 42));
    // The token was cleared by the first release, so the repeat finds no match and the count is
    // not lowered twice.
    EXPECT_FALSE(release_entry(header, e, 42));  // a second release counts nothing
    EXPECT_EQ(header.readers_connected, 0u);
    EXPECT_EQ(e.in_use, 0u);
    EXPECT_EQ(e.heartbeat, 0u);
    EXPECT_FALSE(entry_held_by(e, 42));
}

TEST(ReaderEntries, ClaimThatLostItsEntryCountsItselfOff) {
    RegionHeader header{};
    ReaderEntry e{};
    ASSERT_TRUE(try_take_entry(e));
    // Freed under the claim and claimed by another, who committed first.
    e.in_use = 0;
    ASSERT_TRUE(try_take_entry(e));
    EXPECT_TRUE(complete_claim(header, e, 7, 1000));
    // Both claims passed try_take_entry, but token 7 is already committed. The loser must leave
    // the entry alone and the count at 1, or a reader that does not exist would stay counted.
    EXPECT_FALSE(complete_claim(header, e, 8, 1000));
    EXPECT_EQ(header.readers_connected, 1u);
    EXPECT_TRUE(entry_held_by(e, 7));
}

TEST(ReaderEntries, ClaimFreedUnderItTakesTheEntryBack) {
    RegionHeader header{};
    ReaderEntry e{};
    ASSERT_TRUE(try_take_entry(e));
    e.in_use = 0;  // given up for dead by a publisher, nobody took it since
    // No token was committed in the meantime, so the claim may still succeed, and it is counted
    // once.
    EXPECT_TRUE(complete_claim(header, e, 7, 1000));
    EXPECT_TRUE(entry_held_by(e, 7));
    EXPECT_EQ(header.readers_connected, 1u);
}

TEST(ReaderEntries, CountNeverWrapsBelowZero) {
    RegionHeader header{};
    // Taking one off an unsigned 0 would give 0xFFFFFFFF connected readers.
    count_reader_off(header);
    EXPECT_EQ(header.readers_connected, 0u);
}

TEST(ReaderEntries, RingLockHasOneHolder) {
    ReaderEntry e{};
    // Holder numbers are wider than 32 bits: cut to 32 they would be 1 and 2, which the
    // ring_writer check below would catch.
    ASSERT_TRUE(lock_ring(e, 0x100000001));
    EXPECT_FALSE(lock_ring(e, 0x100000002));
    unlock_ring(e, 0x100000002);  // not the holder: nothing changes
    EXPECT_EQ(e.ring_writer, 0x100000001u);
    unlock_ring(e, 0x100000001);
    EXPECT_TRUE(lock_ring(e, 0x100000002));
}

TEST(Process, AliveAndGone) {
    EXPECT_TRUE(process_alive(current_pid()));
    EXPECT_FALSE(process_alive(0));
    const pid_t child = ::fork();
    // The child compares pids to catch one remembered from before the fork. _exit keeps it from
    // running the parent's exit handlers or flushing its copied output buffers.
    if (child == 0) ::_exit(current_pid() == uint32_t(::getpid()) ? 0 : 1);
    // A zombie until it is waited for, and never running again.
    for (int i = 0; i < 1000 && process_alive(uint32_t(child)); ++i) ::usleep(1000);
    // A zombie still has a pid that signals can be sent to, so the liveness test must not count
    // mere existence as alive.
    EXPECT_FALSE(process_alive(uint32_t(child)));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the child saw its own pid
    EXPECT_FALSE(process_alive(uint32_t(child)));
}

}  // namespace
}  // namespace zelk
