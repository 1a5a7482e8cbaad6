// Opening a region by name: whatever another user of /dev/shm put under the
// name, no open may sleep, and only a regular file is taken for an object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <zelk_core/shm_mapping.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

// A FIFO in place of the object, removed with the test name.
std::string fifo_under(const testing::TestRegionName& name) {
    const std::string path = "/dev/shm" + name.str();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << errno;
    return path;
}

// Runs `open` and reports whether it returned within a few seconds; one that
// sleeps on the FIFO is woken by a writer, so that the test ends either way.
template <class Open>
bool returns_at_once(const std::string& fifo, Open open) {
    auto done = std::async(std::launch::async, open);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    done.wait();
    if (writer >= 0) ::close(writer);
    return false;
}

TEST(OpenByName, AFifoUnderTheNameIsRefusedWithoutSleeping) {
    testing::TestRegionName name;
    const std::string fifo = fifo_under(name);
    EXPECT_TRUE(returns_at_once(fifo, [&] {
        errno = 0;
        const int fd = open_shm_object(name.str(), O_RDONLY);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENXIO);
    }));
    ShmMapping held;
    ASSERT_TRUE(held.create_object(name.str() + "_held", 4096));
    EXPECT_TRUE(returns_at_once(fifo, [&] { EXPECT_FALSE(held.names_this_object(name.str())); }));
    ::shm_unlink((name.str() + "_held").c_str());
    ShmMapping m;
    EXPECT_FALSE(m.open_object(name.str()));
    EXPECT_FALSE(m.create_object(name.str(), 4096));
    struct stat st{};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
}

}  // namespace
}  // namespace zelk
