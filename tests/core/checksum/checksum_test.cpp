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
#include <zelk_core/checksum.hpp>

namespace zelk {
namespace {

// One path (fnv1a64_by), or nullopt for fnv1a64 itself.
using Variant = std::optional<ChecksumPath>;

// The parameter picks the implementation in checksum() and copy() alone, so each test body is
// written once and compares against fnv1a64_plain. An empty parameter goes through the public
// fnv1a64 and fnv1a64_copy, whichever path those choose.
class ChecksumPaths : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a kernel never executes
        // instructions this CPU lacks. The empty parameter has nothing to check and runs
        // everywhere.
        if (GetParam() && !checksum_path_available(*GetParam())) {
            GTEST_SKIP() << "the " << checksum_path_name(*GetParam())
                         << " path is not available on this CPU or build";
        }
    }

    uint64_t checksum(const void* data, size_t size, uint64_t state) const {
        return GetParam() ? fnv1a64_by(*GetParam(), data, size, state) : fnv1a64(data, size, state);
    }

    uint64_t copy(void* dst, const void* src, size_t size, uint64_t state) const {
        return GetParam() ? fnv1a64_copy_by(*GetParam(), dst, src, size, state)
                          : fnv1a64_copy(dst, src, size, state);
    }

    // googletest builds a new fixture for each test, so every test restarts this fixed sequence: a
    // failure repeats, and all paths see the same bytes and states.
    std::mt19937_64 rng{12345};
};

// Spends one draw of the caller's generator per byte and keeps its low eight bits, so the values a
// test draws afterwards depend on n.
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
        // Both pages come from one mapping, which guarantees that the second starts right where
        // the first ends; only that second page loses its access rights below.
        void* m =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(m);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    // A copy would unmap the same two pages a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    size_t size() const { return page_; }
    // The last n readable bytes, holding src[0, n).
    const unsigned char* place(const unsigned char* src, size_t n) {
        // n must not exceed size(). With a 4096-byte page, n = 100 starts at offset 3996 and n =
        // 4096 at the page's first byte; n = 0 gives the address of the guard page itself, so
        // reading even one byte faults.
        unsigned char* at = base_ + page_ - n;
        std::memcpy(at, src, n);
        return at;
    }
    // The last n writable bytes; the page is filled with `fill` first.
    unsigned char* tail(size_t n, unsigned char fill) {
        // Refilling the whole page on every call wipes what an earlier, longer output left, so the
        // bytes before the new tail can be checked against the fill.
        std::memset(base_, fill, page_);
        return base_ + page_ - n;
    }
    const unsigned char* begin() const { return base_; }

private:
    size_t page_;
    unsigned char* base_;
};

TEST_P(ChecksumPaths, EveryLengthUpTo4KiBEndingAtAnUnreadablePage) {
    constexpr size_t kLongest = 4096;
    GuardedPage guarded;
    // On a smaller page, place() would start before the mapping for the longest inputs.
    ASSERT_GE(guarded.size(), kLongest);
    const auto data = random_bytes(rng, kLongest);
    for (size_t n = 0; n <= kLongest; ++n) {
        const unsigned char* p = guarded.place(data.data(), n);
        // A random starting state shows that the path takes up the state it is given rather than
        // assuming the offset basis.
        const uint64_t state = rng();
        ASSERT_EQ(checksum(p, n, state), fnv1a64_plain(p, n, state)) << "length " << n;
    }
}

TEST_P(ChecksumPaths, EveryStartAlignment) {
    // The 64 spare bytes leave room for the longest input at the last offset: 63 + 10000 is within
    // 10064.
    const auto data = random_bytes(rng, 64 + 10000);
    // Lengths about the fast kernels' blocks, pairs, groups and chunks (64,
    // 128, 1024 and 4096 bytes), from every start.
    for (size_t n : {1,    63,   64,   65,   127,  128,  129,  511,  512,  513,  1023,
                     1024, 1025, 2049, 4095, 4096, 4097, 8191, 8192, 8193, 10000}) {
        // Sixty-four consecutive starts meet every position within a 64-byte line, whatever the
        // alignment of the vector's own storage.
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
    // One byte below and one above 64 KiB, 1 MiB with an odd tail of 7, and the whole 16 MiB.
    for (size_t n : {size_t{65535}, size_t{65536} + 1, (size_t{1} << 20) + 7, size_t{16} << 20}) {
        const uint64_t state = rng();
        EXPECT_EQ(checksum(data.data(), n, state), fnv1a64_plain(data.data(), n, state))
            << "length " << n;
    }
}

// Bytes chosen from the running state so that y = l ^ b, the value the low
// byte is multiplied by, follows `target`: all ones makes m = b & l empty
// (e = b), zero makes m = b (e = -b), counting drives the low byte through all
// 256 states.
std::vector<unsigned char> steered(size_t n, uint64_t state,
                                   const std::function<uint8_t(size_t)>& target) {
    std::vector<unsigned char> v(n);
    for (size_t j = 0; j < n; ++j) {
        // The XOR cancels the state's low byte and leaves the target: low byte 0x83 with target
        // 0xFF gives the byte 0x7C, and 0x83 ^ 0x7C = 0xFF. The next line must advance the state
        // just as the checksum does, or every later byte misses its target.
        v[j] = static_cast<unsigned char>((state & 0xFF) ^ target(j));
        state = (state ^ v[j]) * kFnvPrime;
    }
    return v;
}

// make receives the state the input will be hashed from. The steered patterns have their property
// only from that state; the others ignore it.
struct Pattern {
    const char* name;
    std::function<std::vector<unsigned char>(size_t n, uint64_t state)> make;
};

// The period must not be empty, since its size is a divisor. n need not be a multiple of it: four
// bytes of a period of three end with its first byte again.
std::vector<unsigned char> repeating(size_t n, std::vector<unsigned char> period) {
    std::vector<unsigned char> v(n);
    for (size_t j = 0; j < n; ++j) v[j] = period[j % period.size()];
    return v;
}

const Pattern kPatterns[] = {
    {"all zero", [](size_t n, uint64_t) { return std::vector<unsigned char>(n, 0x00); }},
    {"all 0xFF", [](size_t n, uint64_t) { return std::vector<unsigned char>(n, 0xFF); }},
    {"0x00 0xFF", [](size_t n, uint64_t) { return repeating(n, {0x00, 0xFF}); }},
    {"period 3", [](size_t n, uint64_t) { return repeating(n, {0x01, 0x80, 0x7F}); }},
    {"ramp of 513",
     [](size_t n, uint64_t) {
         std::vector<unsigned char> v(n);
         // The cast makes each period two runs of 0 to 255 and one extra 0 (512 mod 256), so the
         // ramp slips by one byte against power-of-two blocks each time round.
         for (size_t j = 0; j < n; ++j) v[j] = static_cast<unsigned char>(j % 513);
         return v;
     }},
    {"y all ones", [](size_t n, uint64_t s) { return steered(n, s, [](size_t) { return 0xFF; }); }},
    {"y zero", [](size_t n, uint64_t s) { return steered(n, s, [](size_t) { return 0x00; }); }},
    {"y alternating",
     [](size_t n, uint64_t s) {
         return steered(n, s, [](size_t j) { return j % 2 ? 0x55 : 0xAA; });
     }},
    // 179 * 123 = 1 (mod 256): y = 123 t makes the next low byte t.
    {"low byte through all states",
     [](size_t n, uint64_t s) {
         // 123 is odd, so 256 successive values of j give 256 different targets. For j = 2 the
         // target is 246, and 179 * 246 = 44034 = 172 * 256 + 2 leaves the low byte 2.
         return steered(n, s, [](size_t j) { return static_cast<uint8_t>(123 * j); });
     }},
};

TEST_P(ChecksumPaths, AdversarialPatterns) {
    for (const Pattern& pattern : kPatterns) {
        for (uint64_t state : {kFnvOffsetBasis, uint64_t{rng()}}) {
            // 4099 bytes is one 4096-byte chunk with a tail of 3; 100000 runs through many chunks.
            for (size_t n : {size_t{4096} + 3, size_t{100000}}) {
                const auto data = pattern.make(n, state);
                EXPECT_EQ(checksum(data.data(), n, state), fnv1a64_plain(data.data(), n, state))
                    << pattern.name << ", length " << n << ", state " << state;
            }
        }
    }
}

TEST_P(ChecksumPaths, ResumesFromTheStateOfAnyPrefix) {
    const auto data = random_bytes(rng, 300000);
    // Even rounds cut pieces of up to 699 bytes, odd rounds of up to 39999. An empty piece must
    // hand the state back unchanged, and the loop simply draws again.
    for (int round = 0; round < 20; ++round) {
        uint64_t h = kFnvOffsetBasis;
        size_t at = 0;
        while (at < data.size()) {
            // Pieces from empty to several blocks, so cuts land anywhere.
            const size_t piece =
                std::min<size_t>(data.size() - at, rng() % (round % 2 ? 40000 : 700));
            h = checksum(data.data() + at, piece, h);
            at += piece;
        }
        ASSERT_EQ(h, fnv1a64_plain(data.data(), data.size())) << "round " << round;
    }
}

// The copy: the checksum of the plain loop, the bytes at the destination, and
// not one byte written outside it (a write past its end faults on the
// guard page; the bytes before it keep their fill).
TEST_P(ChecksumPaths, CopyEveryLengthUpTo4KiBBetweenUnreadablePages) {
    constexpr size_t kLongest = 4096;
    // Separate guards for the two sides: a read past the source and a write past the destination
    // each fault.
    GuardedPage from, to;
    ASSERT_GE(from.size(), kLongest);
    const auto data = random_bytes(rng, kLongest);
    for (size_t n = 0; n <= kLongest; ++n) {
        const unsigned char* src = from.place(data.data(), n);
        unsigned char* dst = to.tail(n, 0xA5);
        const uint64_t state = rng();
        ASSERT_EQ(copy(dst, src, n, state), fnv1a64_plain(src, n, state)) << "length " << n;
        ASSERT_EQ(std::memcmp(dst, src, n), 0) << "length " << n;
        const size_t before = to.size() - n;
        ASSERT_EQ(std::count(to.begin(), to.begin() + before, 0xA5), ptrdiff_t(before))
            << "length " << n;
    }
}

TEST_P(ChecksumPaths, CopyBetweenEveryPairOfAlignments) {
    const auto data = random_bytes(rng, 64 + 5000);
    // The largest destination offset is 63, so at least 65 filled bytes remain after the longest
    // copy to reveal a write past its end.
    std::vector<unsigned char> out(64 + 5000 + 64);
    for (size_t n : {1, 127, 128, 129, 513, 1025, 2049, 5000}) {
        for (size_t from : {0, 1, 7, 16, 31, 63}) {
            for (size_t to = 0; to < 64; to += 3) {
                std::fill(out.begin(), out.end(), 0x5A);
                const uint64_t state = rng();
                ASSERT_EQ(copy(out.data() + to, data.data() + from, n, state),
                          fnv1a64_plain(data.data() + from, n, state))
                    << "length " << n << ", offsets " << from << " " << to;
                ASSERT_EQ(std::memcmp(out.data() + to, data.data() + from, n), 0);
                ASSERT_EQ(std::count(out.begin(), out.begin() + to, 0x5A), ptrdiff_t(to));
                ASSERT_EQ(std::count(out.begin() + to + n, out.end(), 0x5A),
                          ptrdiff_t(out.size() - to - n));
            }
        }
    }
}

TEST_P(ChecksumPaths, CopyOfLargeAndAdversarialInputs) {
    std::vector<std::vector<unsigned char>> inputs{random_bytes(rng, (size_t{4} << 20) + 5)};
    // The patterns are built for the offset basis because the copy below starts from it; another
    // state would undo the steering.
    for (const Pattern& pattern : kPatterns)
        inputs.push_back(pattern.make(100000, kFnvOffsetBasis));
    for (const auto& data : inputs) {
        std::vector<unsigned char> out(data.size());
        EXPECT_EQ(copy(out.data(), data.data(), data.size(), kFnvOffsetBasis),
                  fnv1a64_plain(data.data(), data.size()));
        EXPECT_TRUE(out == data);
    }
}

// Copied and hashed-only pieces in turn, each continuing from the state the
// other left: the chain the publisher builds over a frame's records.
TEST_P(ChecksumPaths, CopiesAndChecksumsChainIntoOne) {
    const auto data = random_bytes(rng, 200000);
    std::vector<unsigned char> out(data.size());
    for (int round = 0; round < 10; ++round) {
        uint64_t h = kFnvOffsetBasis;
        size_t at = 0;
        // The mode flips after every piece, and odd rounds begin with a hashed-only one, so both
        // kinds get to start the chain.
        for (bool copying = round % 2 == 0; at < data.size(); copying = !copying) {
            const size_t piece = std::min<size_t>(data.size() - at, rng() % 30000);
            h = copying ? copy(out.data() + at, data.data() + at, piece, h)
                        : checksum(data.data() + at, piece, h);
            // checksum() writes nothing, so the test fills this gap itself; otherwise the final
            // comparison of the whole output would fail.
            if (!copying) std::memcpy(out.data() + at, data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(h, fnv1a64_plain(data.data(), data.size())) << "round " << round;
        ASSERT_TRUE(out == data);
    }
}

// The parameter list below has no plain entry, so the plain copy is checked here, with lengths on
// both sides of eight bytes.
TEST(ChecksumCopy, PlainCopyIsThePlainChecksum) {
    std::mt19937_64 rng(7);
    const auto data = random_bytes(rng, 1000);
    std::vector<unsigned char> out(1000);
    for (size_t n : {0, 1, 7, 8, 9, 1000}) {
        EXPECT_EQ(fnv1a64_copy_plain(out.data(), data.data(), n, 42),
                  fnv1a64_plain(data.data(), n, 42));
        EXPECT_EQ(std::memcmp(out.data(), data.data(), n), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Checksum, ChecksumPaths,
                         testing::Values(Variant{ChecksumPath::avx2}, Variant{ChecksumPath::avx2x8},
                                         Variant{ChecksumPath::avx512},
                                         Variant{ChecksumPath::avx512bw}, Variant{}),
                         [](const testing::TestParamInfo<Variant>& info) -> std::string {
                             // The returned text becomes part of the test's name, which googletest
                             // requires to be unique within the suite.
                             return info.param ? checksum_path_name(*info.param) : "dispatch";
                         });

TEST(ChecksumDispatch, SelectsTheWidestAvailablePath) {
    // The order is a preference: avx512 goes before avx512bw when both can run. avx2x8 does not
    // appear, so the test fails if the dispatcher ever selects it, and plain is the last resort.
    const ChecksumPath expected =
        checksum_path_available(ChecksumPath::avx512)     ? ChecksumPath::avx512
        : checksum_path_available(ChecksumPath::avx512bw) ? ChecksumPath::avx512bw
        : checksum_path_available(ChecksumPath::avx2)     ? ChecksumPath::avx2
                                                          : ChecksumPath::plain;
    EXPECT_EQ(checksum_selected_path(), expected);
    EXPECT_TRUE(checksum_path_available(ChecksumPath::plain));
}

TEST(Checksum, WorkedValues) {
    // Hashing nothing returns the starting state, so this value also pins the offset basis.
    EXPECT_EQ(fnv1a64("", 0), 0x14650FB0739D0383ULL);
    // The expected value is the XOR of the two 32-bit halves: 0x14650FB0 ^ 0x739D0383 =
    // 0x67F80C33.
    EXPECT_EQ(fold32(fnv1a64("", 0)), 0x67F80C33u);
    EXPECT_EQ(fnv1a64("abc", 3), 0xE16801510DB89EFDULL);
    EXPECT_EQ(fold32(0xE16801510DB89EFDULL), 0xECD09FACu);
    // Resumable: the state after a prefix continues over the rest.
    EXPECT_EQ(fnv1a64("bc", 2, fnv1a64("a", 1)), fnv1a64("abc", 3));
}

// The other tests take fnv1a64_plain as their reference; this one ties that reference to the
// definition, written out byte by byte.
TEST(Checksum, PlainLoopMatchesDefinitionAtEveryLength) {
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    for (size_t n = 0; n <= data.size(); ++n) {
        uint64_t h = kFnvOffsetBasis;
        // The cast to uint8_t matters where char is signed: data[1] is 138, which would otherwise
        // sign-extend and flip the upper 56 bits of the state.
        for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(data[i])) * kFnvPrime;
        ASSERT_EQ(fnv1a64_plain(data.data(), n), h) << n;
    }
}

}  // namespace
}  // namespace zelk
