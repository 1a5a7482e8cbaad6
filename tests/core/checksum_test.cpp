// Every fast checksum path, and the dispatching fnv1a64, against the plain
// loop that defines the checksum.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "checksum.hpp"

namespace zelk {
namespace {

// One path (fnv1a64_by), or nullopt for fnv1a64 itself.
using Variant = std::optional<ChecksumPath>;

// Each test body runs once per parameter, and checksum() sends the call down the path under test.
// The expected value comes from fnv1a64_plain on the same bytes and starting state, so a mismatch
// lies between that path and the plain loop.
class ChecksumPaths : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // Only a named path can be skipped; the empty parameter tests fnv1a64 itself and runs on
        // every machine. A skip raised in SetUp also keeps the test body from running, so an
        // unavailable path is not called.
        if (GetParam() && !checksum_path_available(*GetParam())) {
            GTEST_SKIP() << "the " << checksum_path_name(*GetParam())
                         << " path is not available on this CPU or build";
        }
    }

    uint64_t checksum(const void* data, size_t size, uint64_t state) const {
        return GetParam() ? fnv1a64_by(*GetParam(), data, size, state) : fnv1a64(data, size, state);
    }

    // The seed is fixed and gtest builds a new fixture for each test, so every path meets the same
    // bytes and states and a failure repeats on the next run.
    std::mt19937_64 rng{12345};
};

// The generator is taken by reference and moves on one draw per byte, so states drawn afterwards
// depend on n.
std::vector<unsigned char> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// Readable memory followed by an inaccessible page: an input placed against
// its end faults if a path reads past the input.
class GuardedPage {
public:
    GuardedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        // Two pages are mapped in one call so that they are adjacent; the second then loses all
        // access and becomes the guard.
        void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(m);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    // A copy would unmap the same two pages a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    size_t size() const { return page_; }
    // The last n readable bytes, holding src[0, n).
    const unsigned char* place(const unsigned char* src, size_t n) {
        // n must not exceed size(). With 4096-byte pages, n = 100 starts at base_ + 3996, and n =
        // 0 gives the guard page's first byte, so reading even one byte of an empty input faults.
        // Each call overwrites the bytes of the one before.
        unsigned char* at = base_ + page_ - n;
        std::memcpy(at, src, n);
        return at;
    }

private:
    size_t page_;
    unsigned char* base_;
};

TEST_P(ChecksumPaths, EveryLengthUpTo4KiBEndingAtAnUnreadablePage) {
    constexpr size_t kLongest = 4096;
    GuardedPage guarded;
    ASSERT_GE(guarded.size(), kLongest);
    const auto data = random_bytes(rng, kLongest);
    for (size_t n = 0; n <= kLongest; ++n) {
        const unsigned char* p = guarded.place(data.data(), n);
        const uint64_t state = rng();
        ASSERT_EQ(checksum(p, n, state), fnv1a64_plain(p, n, state)) << "length " << n;
    }
}

TEST_P(ChecksumPaths, EveryStartAlignment) {
    // The largest offset, 63, plus the longest length, 10000, stays inside the buffer. Sixty-four
    // consecutive offsets reach every address modulo 64, wherever the vector was allocated.
    const auto data = random_bytes(rng, 64 + 10000);
    // Most lengths sit on or next to a power of two, where an off-by-one in the split between wide
    // steps and the remaining bytes would show.
    for (size_t n : {1, 63, 64, 65, 127, 128, 129, 511, 512, 513, 1023, 1024, 1025, 2049, 4097, 10000}) {
        for (size_t offset = 0; offset < 64; ++offset) {
            const unsigned char* p = data.data() + offset;
            const uint64_t state = rng();
            ASSERT_EQ(checksum(p, n, state), fnv1a64_plain(p, n, state))
                << "length " << n << ", offset " << offset;
        }
    }
}

TEST_P(ChecksumPaths, LargeInputs) {
    const auto data = random_bytes(rng, size_t{16} << 20);
    for (size_t n : {size_t{65535}, size_t{65536} + 1, (size_t{1} << 20) + 7, size_t{16} << 20}) {
        const uint64_t state = rng();
        EXPECT_EQ(checksum(data.data(), n, state), fnv1a64_plain(data.data(), n, state)) << "length " << n;
    }
}

// Bytes chosen from the running state so that y = l ^ b, the value the low
// byte is multiplied by, follows `target`: all ones makes m = b & l empty
// (e = b), zero makes m = b (e = -b), counting drives the low byte through all
// 256 states.
std::vector<unsigned char> steered(size_t n, uint64_t state, const std::function<uint8_t(size_t)>& target) {
    // The caller must pass the same starting state to the checksum, or the bytes no longer steer
    // it.
    std::vector<unsigned char> v(n);
    for (size_t j = 0; j < n; ++j) {
        // Since y = l ^ b, the byte is b = l ^ target. A low byte of 0x83 with target 0xFF gives
        // 0x7C, and 0x83 ^ 0x7C is 0xFF again.
        v[j] = static_cast<unsigned char>((state & 0xFF) ^ target(j));
        // This is the plain loop's own step; it keeps state equal to what the checksum holds
        // before the next byte.
        state = (state ^ v[j]) * kFnvPrime;
    }
    return v;
}

struct Pattern {
    const char* name;
    std::function<std::vector<unsigned char>(size_t n, uint64_t state)> make;
};

std::vector<unsigned char> repeating(size_t n, std::vector<unsigned char> period) {
    std::vector<unsigned char> v(n);
    // The period must not be empty, since its size is the divisor.
    for (size_t j = 0; j < n; ++j) v[j] = period[j % period.size()];
    return v;
}

const Pattern kPatterns[] = {
    {"all zero", [](size_t n, uint64_t) { return std::vector<unsigned char>(n, 0x00); }},
    {"all 0xFF", [](size_t n, uint64_t) { return std::vector<unsigned char>(n, 0xFF); }},
    {"0x00 0xFF", [](size_t n, uint64_t) { return repeating(n, {0x00, 0xFF}); }},
    {"period 3", [](size_t n, uint64_t) { return repeating(n, {0x01, 0x80, 0x7F}); }},
    {"ramp of 513", [](size_t n, uint64_t) {
         std::vector<unsigned char> v(n);
         // The cast wraps at 256, so the ramp runs 0 to 255 twice and then adds one more 0: j =
         // 511, 512, 513, 514 give 255, 0, 0, 1. Each repeat therefore shifts by one against any
         // power-of-two block.
         for (size_t j = 0; j < n; ++j) v[j] = static_cast<unsigned char>(j % 513);
         return v;
     }},
    {"y all ones", [](size_t n, uint64_t s) { return steered(n, s, [](size_t) { return 0xFF; }); }},
    {"y zero", [](size_t n, uint64_t s) { return steered(n, s, [](size_t) { return 0x00; }); }},
    {"y alternating", [](size_t n, uint64_t s) {
         return steered(n, s, [](size_t j) { return j % 2 ? 0x55 : 0xAA; });
     }},
    // 179 * 123 = 1 (mod 256): y = 123 t makes the next low byte t.
    {"low byte through all states", [](size_t n, uint64_t s) {
         // For j = 2 the target is 246, and 246 * 179 = 44034, which is 2 modulo 256.
         return steered(n, s, [](size_t j) { return static_cast<uint8_t>(123 * j); });
     }},
};

TEST_P(ChecksumPaths, AdversarialPatterns) {
    for (const Pattern& pattern : kPatterns) {
        for (uint64_t state : {kFnvOffsetBasis, uint64_t{rng()}}) {
            for (size_t n : {size_t{4096} + 3, size_t{100000}}) {
                // The pattern is built again for each state and length because the steered ones
                // depend on the starting state.
                const auto data = pattern.make(n, state);
                EXPECT_EQ(checksum(data.data(), n, state), fnv1a64_plain(data.data(), n, state))
                    << pattern.name << ", length " << n << ", state " << state;
            }
        }
    }
}

TEST_P(ChecksumPaths, ResumesFromTheStateOfAnyPrefix) {
    const auto data = random_bytes(rng, 300000);
    for (int round = 0; round < 20; ++round) {
        uint64_t h = kFnvOffsetBasis;
        size_t at = 0;
        while (at < data.size()) {
            // Pieces from empty to several blocks, so cuts land anywhere.
            const size_t piece = std::min<size_t>(data.size() - at, rng() % (round % 2 ? 40000 : 700));
            // A piece may be empty; the call must then hand h back unchanged. Odd rounds cut
            // pieces of up to 39999 bytes, even rounds up to 699, so long and short paths follow
            // one another within one checksum.
            h = checksum(data.data() + at, piece, h);
            at += piece;
        }
        ASSERT_EQ(h, fnv1a64_plain(data.data(), data.size())) << "round " << round;
    }
}

// The plain path is left out because it is the reference here;
// PlainLoopMatchesDefinitionAtEveryLength checks it separately.
INSTANTIATE_TEST_SUITE_P(Checksum, ChecksumPaths,
                         testing::Values(Variant{ChecksumPath::avx2}, Variant{ChecksumPath::avx512},
                                         Variant{}),
                         [](const testing::TestParamInfo<Variant>& info) -> std::string {
                             // gtest puts this text into the test name, so it has to be unique and
                             // made of letters, digits and underscores.
                             return info.param ? checksum_path_name(*info.param) : "dispatch";
                         });

TEST(ChecksumDispatch, SelectsTheWidestAvailablePath) {
    // Written as a preference order: avx512 first, then avx2, and plain when neither is available.
    const ChecksumPath expected = checksum_path_available(ChecksumPath::avx512) ? ChecksumPath::avx512
                                  : checksum_path_available(ChecksumPath::avx2) ? ChecksumPath::avx2
                                                                                : ChecksumPath::plain;
    EXPECT_EQ(checksum_selected_path(), expected);
    EXPECT_TRUE(checksum_path_available(ChecksumPath::plain));
}

TEST(Checksum, WorkedValues) {
    EXPECT_EQ(fnv1a64("", 0), 0x14650FB0739D0383ULL);
    EXPECT_EQ(fold32(fnv1a64("", 0)), 0x67F80C33u);
    EXPECT_EQ(fnv1a64("abc", 3), 0xE16801510DB89EFDULL);
    // The folded value is the high half xored with the low half: 0xE1680151 ^ 0x0DB89EFD =
    // 0xECD09FAC.
    EXPECT_EQ(fold32(0xE16801510DB89EFDULL), 0xECD09FACu);
    // Resumable: the state after a prefix continues over the rest.
    EXPECT_EQ(fnv1a64("bc", 2, fnv1a64("a", 1)), fnv1a64("abc", 3));
}

TEST(Checksum, PlainLoopMatchesDefinitionAtEveryLength) {
    std::string data(300, '\0');
    // 131 is odd, so any 256 consecutive bytes hold every value once, and 300 bytes include those
    // with the top bit set.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    for (size_t n = 0; n <= data.size(); ++n) {
        uint64_t h = kFnvOffsetBasis;
        // The loop is spelled out again so that fnv1a64_plain is not checked against itself.
        // Without the uint8_t cast a negative char, such as 138 at i = 1, would sign-extend and
        // flip the upper bits of h.
        for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(data[i])) * kFnvPrime;
        ASSERT_EQ(fnv1a64_plain(data.data(), n), h) << n;
    }
}

}  // namespace
}  // namespace zelk
