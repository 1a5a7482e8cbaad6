#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#include <zelk_core/checksum.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/fault_guard.hpp>
#include <zelk_core/inspector.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

// An object of two pages, mapped shared, and its descriptor.
struct TwoPages {
    long page = ::sysconf(_SC_PAGESIZE);
    int fd = ::memfd_create("fault_guard_test", 0);
    volatile unsigned char* p = nullptr;
    TwoPages() {
        EXPECT_EQ(::ftruncate(fd, 2 * page), 0);
        void* m = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(m, MAP_FAILED);
        p = static_cast<volatile unsigned char*>(m);
        p[page] = 7;
    }
    ~TwoPages() {
        ::munmap(const_cast<unsigned char*>(p), 2 * page);
        ::close(fd);
    }
};

TEST(FaultGuard, RepairsAFaultInsideARegisteredMapping) {
    TwoPages m;
    const int entry = fault_guard::register_mapping(const_cast<unsigned char*>(m.p), 2 * m.page);
    ASSERT_GE(entry, 0);
    m.p[0] = 1;
    ASSERT_EQ(::ftruncate(m.fd, m.page), 0);  // the second page is gone
    EXPECT_FALSE(fault_guard::damaged(entry));
    const uint64_t before = fault_guard::repaired_faults();
    EXPECT_EQ(m.p[m.page], 0);  // zeros instead of SIGBUS
    m.p[m.page + 1] = 5;        // writes land in private memory
    EXPECT_EQ(m.p[m.page + 1], 5);
    EXPECT_EQ(m.p[0], 1);  // the page still inside the object is still shared
    EXPECT_TRUE(fault_guard::damaged(entry));
    EXPECT_EQ(fault_guard::repaired_faults(), before + 1);
    fault_guard::unregister_mapping(entry);
    EXPECT_FALSE(fault_guard::damaged(-1));
}

// The checksum's worker threads take the fault of a mapping cut short as the
// calling thread does: repaired, not the end of the process.
TEST(FaultGuard, RepairsFaultsInTheChecksumThreads) {
    const size_t size = size_t{8} << 20;
    const int fd = ::memfd_create("fault_guard_threads", 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memset(m, 0x5A, size);
    fault_guard::install();
    const int entry = fault_guard::register_mapping(m, size);
    ASSERT_GE(entry, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size / 8)), 0);  // the workers' pieces are gone
    const unsigned before = set_checksum_threads(4);
    const uint64_t h = fnv1a64(m, size);
    set_checksum_threads(before);
    EXPECT_TRUE(fault_guard::damaged(entry));
    // Past the cut, the checksum saw zeros.
    std::vector<unsigned char> expected(size, 0);
    std::memset(expected.data(), 0x5A, size / 8);
    EXPECT_EQ(h, fnv1a64_plain(expected.data(), size));
    fault_guard::unregister_mapping(entry);
    ::munmap(m, size);
    ::close(fd);
}

TEST(FaultGuardDeathTest, OtherFaultsKeepTheirDefaultAction) {
    fault_guard::install();
    EXPECT_EXIT(
        {
            TwoPages m;
            ASSERT_EQ(::ftruncate(m.fd, 0), 0);
            (void)m.p[m.page];  // not registered
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

TEST(FaultGuard, EveryRoleFailsAndDetachesWhenTheObjectShrinks) {
    testing::TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
    Client client;
    ASSERT_TRUE(client.open(name.str()));
    Inspector inspector;
    ASSERT_TRUE(inspector.open(name.str()));
    FrameHandle frame = server.begin_frame();
    ASSERT_TRUE(server.append_stream(frame, 1, "x", 1, 1));
    ASSERT_TRUE(server.publish_frame(frame, 1.0));

    const int fd = ::shm_open(name.str().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);

    FrameView view;
    EXPECT_FALSE(client.read_latest_frame(view));
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(inspector.inspect());
    EXPECT_FALSE(inspector.header());
    frame = server.begin_frame();
    EXPECT_EQ(frame.slot, nullptr);
    EXPECT_FALSE(server.is_mapped());
}

}  // namespace
}  // namespace zelk
