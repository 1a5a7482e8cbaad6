// Forcing a checksum path by name: every path this CPU runs can be forced
// and then computes the checksum (one thread and parallel, hash and copy);
// every other name is refused with a reason and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <zelk_core/checksum.hpp>

namespace zelk {
namespace {

// Ends the test with the chosen path and one thread, whatever its outcome.
struct Restore {
    unsigned threads = checksum_threads();
    ~Restore() {
        unforce_checksum_path();
        set_checksum_threads(threads);
    }
};

TEST(ChecksumForce, EveryRunnablePathComputesTheChecksum) {
    const Restore restore;
    std::mt19937_64 rng(7);
    // Below every threshold, above them, and above the parallel threshold.
    std::vector<unsigned char> data((size_t{1} << 20) + 333);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> copy(data.size());
    const ChecksumPath paths[] = {ChecksumPath::plain, ChecksumPath::avx2, ChecksumPath::avx512,
                                  ChecksumPath::avx512bw, ChecksumPath::avx2x8};
    for (const ChecksumPath path : paths) {
        const std::string name = checksum_path_name(path);
        std::string why;
        ASSERT_EQ(force_checksum_path(name, &why), checksum_path_available(path)) << name;
        if (!checksum_path_available(path)) {
            EXPECT_NE(why.find("cannot run"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(checksum_active_path(), path);
        for (const unsigned threads : {1u, 4u}) {
            set_checksum_threads(threads);
            for (const size_t n : {size_t{0}, size_t{100}, size_t{5000}, data.size()}) {
                const uint64_t expected = fnv1a64_plain(data.data(), n);
                EXPECT_EQ(fnv1a64(data.data(), n), expected) << name << " " << n << " " << threads;
                EXPECT_EQ(fnv1a64_copy(copy.data(), data.data(), n), expected) << name << " " << n;
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, copy.begin()));
            }
        }
    }
    unforce_checksum_path();
    EXPECT_EQ(checksum_active_path(), checksum_selected_path());
}

TEST(ChecksumForce, UnknownNamesAreRefusedAndChangeNothing) {
    const Restore restore;
    ASSERT_TRUE(force_checksum_path("plain"));
    const std::string_view names[] = {"", "AVX2", "avx2 ", "sse", std::string_view("plain\0x", 7)};
    for (const std::string_view name : names) {
        std::string why;
        EXPECT_FALSE(force_checksum_path(name, &why)) << name;
        EXPECT_NE(why.find("no checksum path"), std::string::npos) << why;
        EXPECT_FALSE(checksum_path_named(name).has_value());
        EXPECT_EQ(checksum_active_path(), ChecksumPath::plain);
    }
    EXPECT_FALSE(force_checksum_path("nonsense"));  // without a place for the reason
}

}  // namespace
}  // namespace zelk
