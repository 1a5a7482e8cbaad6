#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelk_core/entry_lock.hpp>
#include <zelk_core/publisher_lock.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

constexpr uint64_t kEntry = 4224;  // reader entry 0 of the default layout

int open_object(const std::string& name) {
    return ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

TEST(EntryLock, OneHolderPerEntryBesideThePublisher) {
    testing::TestRegionName name;
    const int a = open_object(name.str());
    const int b = open_object(name.str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    LockOutcome outcome;
    auto publisher = take_publisher_lock(a, name.str(), outcome);
    ASSERT_TRUE(publisher);

    // The publisher's lock covers the header only: entries lock beside it,
    // and neither kind reads as the other.
    auto first = take_entry_lock(a, name.str(), kEntry, 64);
    ASSERT_TRUE(first);
    EXPECT_TRUE(range_locked(b, kEntry, 64));
    EXPECT_TRUE(range_locked(b, kEntry + 63, 1));
    EXPECT_FALSE(range_locked(b, kEntry + 64, 64));  // the next entry
    EXPECT_TRUE(publisher_lock_held(b));
    publisher.reset();
    EXPECT_FALSE(publisher_lock_held(b));
    EXPECT_TRUE(range_locked(b, kEntry, 64));

    // A second holder of one entry is refused, even in this process; the
    // next entry is free to take.
    EXPECT_FALSE(take_entry_lock(b, name.str(), kEntry, 64));
    EXPECT_TRUE(take_entry_lock(b, name.str(), kEntry + 64, 64));
    first.reset();
    EXPECT_FALSE(range_locked(b, kEntry, 64));
    EXPECT_TRUE(take_entry_lock(b, name.str(), kEntry, 64));
    ::close(a);
    ::close(b);
}

TEST(EntryLock, ChildOfTheHolderDoesNotKeepItAlive) {
    testing::TestRegionName name;
    const int fd = open_object(name.str());
    ASSERT_GE(fd, 0);
    auto lock = take_entry_lock(fd, name.str(), kEntry, 64);
    ASSERT_TRUE(lock);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The fork handler has closed the child's copy: its own lock on the
        // same bytes is refused only while the parent holds them.
        (void)::write(started[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    EXPECT_TRUE(range_locked(fd, kEntry, 64));
    lock.reset();  // the child still runs, with every descriptor it inherited
    EXPECT_FALSE(range_locked(fd, kEntry, 64));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(started[0]);
    ::close(started[1]);
    ::close(fd);
}

}  // namespace
}  // namespace zelk
