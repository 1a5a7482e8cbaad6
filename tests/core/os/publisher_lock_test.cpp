#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelk_core/publisher_lock.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

int open_object(const std::string& name) {
    return ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Runs `child` in a forked process and returns its exit status.
template <class Child>
int in_child(Child&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PublisherLock, SharedInProcessRefusedElsewhereDroppedWithTheLastHolder) {
    testing::TestRegionName name;
    const int a = open_object(name.str());
    const int b = open_object(name.str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_FALSE(publisher_lock_held(b));

    LockOutcome outcome;
    auto first = take_publisher_lock(a, name.str(), outcome);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome, LockOutcome::taken);
    EXPECT_TRUE(publisher_lock_held(b));  // OFD locks conflict within a process too
    auto second = take_publisher_lock(b, name.str(), outcome);
    EXPECT_EQ(second, first);  // another holder in this process shares it

    // Another process is refused; a child of this one holds no copy of it.
    EXPECT_EQ(in_child([&] {
                  LockOutcome o;
                  auto lock = take_publisher_lock(b, name.str(), o);
                  return !lock && o == LockOutcome::held_elsewhere ? 0 : 1;
              }),
              0);

    first.reset();
    EXPECT_TRUE(publisher_lock_held(a));
    second.reset();
    EXPECT_FALSE(publisher_lock_held(a));  // the kernel let go with the last holder
    EXPECT_EQ(in_child([&] {
                  LockOutcome o;
                  return take_publisher_lock(b, name.str(), o) ? 0 : 1;
              }),
              0);
    ::close(a);
    ::close(b);
}

TEST(PublisherLock, ChildOfTheHolderDoesNotKeepItAlive) {
    testing::TestRegionName name;
    const int fd = open_object(name.str());
    ASSERT_GE(fd, 0);
    int ready[2], started[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(started), 0);
    // A holder process whose child outlives it.
    const pid_t holder = ::fork();
    if (holder == 0) {
        LockOutcome o;
        auto lock = take_publisher_lock(fd, name.str(), o);
        if (::fork() == 0) {
            (void)::write(started[1], "x", 1);  // the fork handlers have run
            char c;
            (void)::read(ready[0], &c, 1);  // waits until told to go
            ::_exit(0);
        }
        char c;
        (void)::read(started[0], &c, 1);
        ::_exit(lock ? 0 : 1);
    }
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(publisher_lock_held(fd));  // the grandchild still lives
    ::close(ready[0]);
    ::close(started[0]);
    ::close(started[1]);
    (void)::write(ready[1], "x", 1);
    ::close(ready[1]);
    ::close(fd);
}

}  // namespace
}  // namespace zelk
