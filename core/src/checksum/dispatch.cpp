#include <atomic>
#include <cstdlib>
#include <cstring>
#include <zelk_core/checksum.hpp>

#include "checksum/kernels.hpp"
#include "checksum/parallel.hpp"
#include "checksum/worker_pool.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zelk {

uint64_t fnv1a64_plain(const void* data, size_t size, uint64_t h) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    // Same byte-serial math, but the bytes come in one 64-bit load per eight.
    for (; size >= 8; p += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        for (int i = 0; i < 8; ++i, word >>= 8) {
            h = (h ^ (word & 0xFF)) * kFnvPrime;
        }
    }
    for (; size > 0; ++p, --size) {
        h = (h ^ *p) * kFnvPrime;
    }
    return h;
}

uint64_t fnv1a64_copy_plain(void* dst, const void* src, size_t size, uint64_t h) noexcept {
    auto out = static_cast<unsigned char*>(dst);
    auto p = static_cast<const unsigned char*>(src);
    // Each word is loaded once, stored, and its bytes hashed from the register.
    for (; size >= 8; p += 8, out += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(out, &word, 8);
        for (int i = 0; i < 8; ++i, word >>= 8) {
            h = (h ^ (word & 0xFF)) * kFnvPrime;
        }
    }
    for (; size > 0; ++p, ++out, --size) {
        const unsigned char b = *p;
        *out = b;
        h = (h ^ b) * kFnvPrime;
    }
    return h;
}

namespace {

// Hashes p[0, n) from h; with `out` not null, also copies the bytes there.
using Kernel = uint64_t (*)(const unsigned char* p, size_t n, uint64_t h,
                            unsigned char* out) noexcept;

uint64_t plain_kernel(const unsigned char* p, size_t n, uint64_t h, unsigned char* out) noexcept {
    return out ? fnv1a64_copy_plain(out, p, n, h) : fnv1a64_plain(p, n, h);
}

// A path, and the input size from which fnv1a64 takes it.  A kernel has a
// fixed cost of about one pass through its chain of eight dependent bit
// planes, so short inputs are faster in the plain loop.  The thresholds are
// the sizes from which the kernel alone beat the plain loop at every size in
// `checksum_bench --crossover` on the development machine, a Xeon with
// AVX-512: the AVX2 kernel from 160 bytes (1.05x), the AVX-512 kernel from
// 192 (1.14x; 0.95x at 160).  The copying form of each kernel differs only
// by its stores, and takes the same thresholds.
struct Choice {
    ChecksumPath path;
    Kernel kernel;
    size_t threshold;
};

constexpr Choice kPlain{ChecksumPath::plain, plain_kernel, 0};

#if defined(__x86_64__)
constexpr Choice kAvx2{ChecksumPath::avx2, checksum_detail::fnv1a64_avx2,
                       checksum_detail::kAvx2Threshold};
constexpr Choice kAvx512{ChecksumPath::avx512, checksum_detail::fnv1a64_avx512, 192};
// Below 512 bytes it is the AVX2 kernel.
constexpr Choice kAvx512bw{ChecksumPath::avx512bw, checksum_detail::fnv1a64_avx512bw,
                           checksum_detail::kAvx2Threshold};
// Below 512 bytes it is the AVX2 kernel.  fnv1a64 does not choose it: on a
// Zen 3 EPYC it hashed 5-8% faster than the AVX2 kernel from 64 KiB to
// 16 MiB, but its copy (each 4 KiB chunk copied, then hashed) cost 1.04x to
// 1.19x its hash where the AVX2 kernel's costs 1.01x.  It is the one-thread
// form of the AVX2 rounds and sum of the parallel checksum.
constexpr Choice kAvx2x8{ChecksumPath::avx2x8, checksum_detail::fnv1a64_avx2x8,
                         checksum_detail::kAvx2Threshold};
#endif

const Choice& choice_for(ChecksumPath path) noexcept {
#if defined(__x86_64__)
    if (path == ChecksumPath::avx512 && checksum_detail::cpu_runs_avx512_kernel()) return kAvx512;
    if (path == ChecksumPath::avx512bw && checksum_detail::cpu_runs_avx512bw_kernel()) {
        return kAvx512bw;
    }
    if (path == ChecksumPath::avx2x8 && checksum_detail::cpu_runs_avx2x8_kernel()) return kAvx2x8;
    if (path == ChecksumPath::avx2 && checksum_detail::cpu_runs_avx2_kernel()) return kAvx2;
#endif
    (void)path;
    return kPlain;
}

// Chosen once, on first use.
const Choice& selected() noexcept {
    static const Choice& choice =
        checksum_path_available(ChecksumPath::avx512)     ? choice_for(ChecksumPath::avx512)
        : checksum_path_available(ChecksumPath::avx512bw) ? choice_for(ChecksumPath::avx512bw)
                                                          : choice_for(ChecksumPath::avx2);
    return choice;
}

}  // namespace

#if defined(__x86_64__)
namespace checksum_detail {
namespace {

// The register state the OS saves on a context switch (XCR0).
uint64_t saved_state() noexcept {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return uint64_t{edx} << 32 | eax;
}

CpuFeatureWords detect() noexcept {
    CpuFeatureWords f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // XGETBV exists only with OSXSAVE, and without AVX nothing here runs.
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return f;
    f.leaf1_ecx = ecx;
    f.saved_state = saved_state();
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    f.leaf7_ebx = ebx;
    f.leaf7_ecx = ecx;
    return f;
}

}  // namespace

const CpuFeatureWords& cpu_feature_words() noexcept {
    static const CpuFeatureWords f = detect();
    return f;
}

}  // namespace checksum_detail
#endif

const char* checksum_path_name(ChecksumPath path) noexcept {
    switch (path) {
        case ChecksumPath::plain: return "plain";
        case ChecksumPath::avx2: return "avx2";
        case ChecksumPath::avx512: return "avx512";
        case ChecksumPath::avx512bw: return "avx512bw";
        case ChecksumPath::avx2x8: return "avx2x8";
    }
    return "unknown";
}

bool checksum_path_available(ChecksumPath path) noexcept {
    return path == ChecksumPath::plain || choice_for(path).path == path;
}

uint64_t fnv1a64_by(ChecksumPath path, const void* data, size_t size, uint64_t state) noexcept {
    return choice_for(path).kernel(static_cast<const unsigned char*>(data), size, state, nullptr);
}

uint64_t fnv1a64_copy_by(ChecksumPath path, void* dst, const void* src, size_t size,
                         uint64_t state) noexcept {
    return choice_for(path).kernel(static_cast<const unsigned char*>(src), size, state,
                                   static_cast<unsigned char*>(dst));
}

size_t checksum_threshold(ChecksumPath path) noexcept { return choice_for(path).threshold; }

ChecksumPath checksum_selected_path() noexcept { return selected().path; }

namespace checksum_detail {
uint64_t fnv1a64_one_thread(const void* data, size_t size, uint64_t state) noexcept {
    const Choice& c = selected();
    if (size < c.threshold) return fnv1a64_plain(data, size, state);
    return c.kernel(static_cast<const unsigned char*>(data), size, state, nullptr);
}

uint64_t fnv1a64_copy_one_thread(void* dst, const void* src, size_t size, uint64_t state) noexcept {
    const Choice& c = selected();
    if (size < c.threshold) return fnv1a64_copy_plain(dst, src, size, state);
    return c.kernel(static_cast<const unsigned char*>(src), size, state,
                    static_cast<unsigned char*>(dst));
}
}  // namespace checksum_detail

uint64_t fnv1a64_copy(void* dst, const void* src, size_t size, uint64_t state) noexcept {
    if (size >= kParallelThreshold) {
        const unsigned threads = checksum_threads();
        if (threads > 1) {
            return checksum_detail::fnv1a64_parallel(
                src, size, state, checksum_detail::default_plan(size, threads), dst);
        }
    }
    return checksum_detail::fnv1a64_copy_one_thread(dst, src, size, state);
}

namespace {

// The threads setting, read from the environment on first use.
unsigned threads_from_environment() noexcept {
    const char* text = std::getenv(kChecksumThreadsVariable);
    if (text == nullptr) return 1;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > kMaxChecksumThreads) return 1;
    return static_cast<unsigned>(n);
}

std::atomic<unsigned>& threads_setting() noexcept {
    static std::atomic<unsigned> setting{threads_from_environment()};
    return setting;
}

}  // namespace

unsigned checksum_threads() noexcept {
    // relaxed: a lone setting; a checksum may use the value before or after a change.
    return threads_setting().load(std::memory_order_relaxed);
}

unsigned set_checksum_threads(unsigned n) noexcept {
    n = n < 1 ? 1 : n > kMaxChecksumThreads ? kMaxChecksumThreads : n;
    // relaxed: as above.
    return threads_setting().exchange(n, std::memory_order_relaxed);
}

size_t checksum_parallel_threshold() noexcept { return kParallelThreshold; }

void stop_checksum_threads() noexcept { stop_worker_pool(); }

uint64_t fnv1a64(const void* data, size_t size, uint64_t state) noexcept {
    if (size >= kParallelThreshold) {
        const unsigned threads = checksum_threads();
        if (threads > 1) {
            return checksum_detail::fnv1a64_parallel(data, size, state,
                                                     checksum_detail::default_plan(size, threads));
        }
    }
    return checksum_detail::fnv1a64_one_thread(data, size, state);
}

}  // namespace zelk
