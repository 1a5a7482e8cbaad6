// The parallel evaluation of the checksum against the plain loop: several
// thread counts, piece sizes and start alignments (so piece boundaries fall
// at every offset of a cache line), every version of the rounds, random and
// adversarial bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>
#include <zelk_core/checksum.hpp>

#include "checksum/parallel.hpp"
#include "checksum/worker_pool.hpp"

namespace zelk {
namespace {

using checksum_detail::fnv1a64_parallel;
using checksum_detail::kPieceQuantum;
using checksum_detail::ParallelPlan;
using checksum_detail::PlanesKernel;

std::vector<unsigned char> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

struct Case {
    unsigned threads;
    size_t piece;
    PlanesKernel kernel;
};

class ParallelChecksum : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!checksum_detail::planes_kernel_available(GetParam().kernel)) {
            GTEST_SKIP() << "these rounds do not run on this CPU";
        }
    }
};

TEST_P(ParallelChecksum, MatchesThePlainLoopAtEveryAlignment) {
    const Case c = GetParam();
    const ParallelPlan plan{c.threads, c.piece, c.kernel};
    const auto data = random_bytes(8 * c.piece + 64 + 600, c.threads * 7919 + c.piece);
    // Lengths from two pieces up, ending exactly on, just before and just
    // after a piece boundary, and in the middle of one.
    const size_t lengths[] = {2 * c.piece, 2 * c.piece + 1, 3 * c.piece - 1, 5 * c.piece + 317,
                              8 * c.piece};
    for (size_t offset = 0; offset < 64; ++offset) {
        for (size_t n : lengths) {
            const unsigned char* p = data.data() + offset;
            const uint64_t state = 0x0123456789ABCDEFULL * (offset + 1) + n;
            ASSERT_EQ(fnv1a64_parallel(p, n, state, plan), fnv1a64_plain(p, n, state))
                << "offset " << offset << ", " << n << " bytes";
        }
    }
}

// The copy on the threads, from and to every alignment: the copy is exact,
// nothing past it is written, and the result is the checksum of the bytes.
TEST_P(ParallelChecksum, CopyMatchesThePlainLoopAtEveryAlignment) {
    const Case c = GetParam();
    const ParallelPlan plan{c.threads, c.piece, c.kernel};
    const size_t n = 3 * c.piece + 211;
    const auto data = random_bytes(n + 64, c.threads * 131 + c.piece);
    std::vector<unsigned char> out(n + 128);
    for (size_t from = 0; from < 64; from += 7) {
        for (size_t to = 0; to < 64; to += 3) {
            std::memset(out.data(), 0xA5, out.size());
            const uint64_t state = 0x9E3779B97F4A7C15ULL * (from + 1) + to;
            ASSERT_EQ(fnv1a64_parallel(data.data() + from, n, state, plan, out.data() + to),
                      fnv1a64_plain(data.data() + from, n, state))
                << "from " << from << ", to " << to;
            ASSERT_EQ(std::memcmp(out.data() + to, data.data() + from, n), 0);
            for (size_t i = 0; i < to; ++i) ASSERT_EQ(out[i], 0xA5);
            for (size_t i = to + n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5);
        }
    }
}

// Bytes that drive the low byte entering byte j to 123 j mod 256 from
// `state` (179 * 123 = 1 mod 256), through every state, so that every
// piece and lane starts from a different one.
std::vector<unsigned char> every_low_byte(size_t n, uint64_t state) {
    std::vector<unsigned char> v(n);
    for (size_t j = 0; j < n; ++j) {
        v[j] = static_cast<unsigned char>((state & 0xFF) ^ static_cast<uint8_t>(123 * j));
        state = (state ^ v[j]) * kFnvPrime;
    }
    return v;
}

// Every low byte entering the input, on data that holds the low byte still
// (zero bytes keep l = 0 at 0), drives every bit plane (all-ones, runs) or
// steers the low byte through all its states.
TEST_P(ParallelChecksum, MatchesThePlainLoopOnAdversarialBytes) {
    const Case c = GetParam();
    const ParallelPlan plan{c.threads, c.piece, c.kernel};
    const size_t n = 4 * c.piece + 77;
    std::vector<std::vector<unsigned char>> inputs;
    inputs.emplace_back(n, 0x00);
    inputs.emplace_back(n, 0xFF);
    inputs.emplace_back(n, 0x80);
    std::vector<unsigned char> runs(n);
    for (size_t i = 0; i < n; ++i) runs[i] = (i / 61) % 2 ? 0xFF : 0x00;
    inputs.push_back(runs);
    for (unsigned low = 0; low < 256; low += 17) {
        const uint64_t state = kFnvOffsetBasis ^ low;
        const auto steered = every_low_byte(n, state);
        ASSERT_EQ(fnv1a64_parallel(steered.data(), n, state, plan),
                  fnv1a64_plain(steered.data(), n, state))
            << "steered, low byte " << low;
    }
    for (const auto& in : inputs) {
        for (unsigned low = 0; low < 256; low += 17) {
            const uint64_t state = kFnvOffsetBasis ^ low;
            ASSERT_EQ(fnv1a64_parallel(in.data(), n, state, plan),
                      fnv1a64_plain(in.data(), n, state))
                << "byte " << int(in[0]) << ", low byte " << low;
        }
    }
}

constexpr PlanesKernel kFastest = PlanesKernel::fastest;
constexpr PlanesKernel kAvx512bw = PlanesKernel::avx512bw;
constexpr PlanesKernel kAvx2 = PlanesKernel::avx2;
constexpr PlanesKernel kPortable = PlanesKernel::portable;

INSTANTIATE_TEST_SUITE_P(
    Plans, ParallelChecksum,
    testing::Values(Case{2, kPieceQuantum, kFastest}, Case{3, kPieceQuantum, kFastest},
                    Case{4, 2 * kPieceQuantum, kFastest}, Case{8, kPieceQuantum, kFastest},
                    Case{5, 3 * kPieceQuantum, kFastest}, Case{16, kPieceQuantum, kFastest},
                    Case{2, kPieceQuantum, kAvx512bw}, Case{3, 5 * kPieceQuantum, kAvx512bw},
                    Case{4, 2 * kPieceQuantum, kAvx512bw}, Case{8, kPieceQuantum, kAvx512bw},
                    Case{2, kPieceQuantum, kAvx2}, Case{3, 5 * kPieceQuantum, kAvx2},
                    Case{4, 2 * kPieceQuantum, kAvx2}, Case{8, kPieceQuantum, kAvx2},
                    Case{2, kPieceQuantum, kPortable}, Case{4, 2 * kPieceQuantum, kPortable},
                    Case{7, kPieceQuantum, kPortable}),
    [](const testing::TestParamInfo<Case>& info) {
        const char* kernel = info.param.kernel == kAvx512bw   ? "_avx512bw"
                             : info.param.kernel == kAvx2     ? "_avx2"
                             : info.param.kernel == kPortable ? "_portable"
                                                              : "";
        return std::to_string(info.param.threads) + "threads_" + std::to_string(info.param.piece) +
               "B" + kernel;
    });

// fnv1a64 with the setting above 1: large inputs take the parallel path,
// with the plan it makes for the size, and small ones do not.
TEST(ParallelChecksumSetting, DispatchMatchesThePlainLoop) {
    const unsigned before = set_checksum_threads(4);
    const auto data = random_bytes((size_t{3} << 20) + 123, 99);
    for (size_t n : {checksum_parallel_threshold() - 1, checksum_parallel_threshold(),
                     size_t{1} << 20, data.size() - 5}) {
        for (unsigned threads : {2u, 4u, 8u}) {
            set_checksum_threads(threads);
            EXPECT_EQ(fnv1a64(data.data() + 5, n, 42), fnv1a64_plain(data.data() + 5, n, 42))
                << n << " bytes, " << threads << " threads";
            std::vector<unsigned char> out(n);
            EXPECT_EQ(fnv1a64_copy(out.data(), data.data() + 5, n, 42),
                      fnv1a64_plain(data.data() + 5, n, 42))
                << "copy, " << n << " bytes, " << threads << " threads";
            EXPECT_EQ(std::memcmp(out.data(), data.data() + 5, n), 0);
        }
    }
    EXPECT_GE(worker_pool_size(), 1u);
    set_checksum_threads(before);
}

TEST(ParallelChecksumSetting, ClampsAndReturnsThePreviousValue) {
    const unsigned before = set_checksum_threads(3);
    EXPECT_EQ(set_checksum_threads(0), 3u);
    EXPECT_EQ(checksum_threads(), 1u);
    EXPECT_EQ(set_checksum_threads(1000), 1u);
    EXPECT_EQ(checksum_threads(), kMaxChecksumThreads);
    set_checksum_threads(before);
}

// Several threads hashing at once: one of them has the pool, the others
// hash alone; every result is right.
TEST(ParallelChecksumSetting, ConcurrentCallersAllGetTheRightSum) {
    const unsigned before = set_checksum_threads(4);
    const auto data = random_bytes(size_t{1} << 20, 5);
    const uint64_t expected = fnv1a64_plain(data.data(), data.size());
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (fnv1a64(data.data(), data.size()) != expected) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    set_checksum_threads(before);
}

// A forked child has no workers; it makes its own and gets the right sum.
TEST(ParallelChecksumSetting, ForkedChildMakesItsOwnPool) {
    const unsigned before = set_checksum_threads(4);
    const auto data = random_bytes(size_t{1} << 20, 6);
    const uint64_t expected = fnv1a64_plain(data.data(), data.size());
    ASSERT_EQ(fnv1a64(data.data(), data.size()), expected);
    ASSERT_GE(worker_pool_size(), 1u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool empty = worker_pool_size() == 0;
        const bool right = fnv1a64(data.data(), data.size()) == expected;
        const bool made = worker_pool_size() >= 1;
        _exit(empty && right && made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fnv1a64(data.data(), data.size()), expected);
    set_checksum_threads(before);
}

}  // namespace
}  // namespace zelk
