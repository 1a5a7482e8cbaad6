// The rounds of a parallel checksum piece with AVX-512 F and BW (any AVX-512
// CPU): one 64-bit element per lane in a 512-bit register.  Then the sum of a
// solved piece, and the one-thread kernel made of both (for CPUs with
// AVX-512 F and BW but not the instructions of avx512/hash.cpp).
#include "checksum/parallel.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "checksum/avx512/lanes.hpp"
#include "checksum/avx512/word_sums.hpp"
#include "checksum/chunks.hpp"
#include "checksum/kernels.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::checksum_detail {

// The instructions used (F and BW, as the target attributes below say), and
// the check that this CPU has them.
bool cpu_runs_avx512_planes() noexcept {
    const CpuFeatureWords& f = cpu_feature_words();
    // Opmasks, the upper halves of ZMM0-15 and ZMM16-31, beside SSE and AVX.
    const bool zmm = (f.saved_state & 0xE6) == 0xE6;
    return zmm && (f.leaf7_ebx & bit_AVX512F) && (f.leaf7_ebx & bit_AVX512BW);
}

// Everything down to the sum runs only where cpu_runs_avx512_planes(), and
// is compiled for its instructions as a whole, so that the lambdas of the
// rounds (which take no target attribute of their own) pass the vectors in
// registers of that width.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")

namespace planes_avx512 {

#define ZELK_PLANES_INLINE inline __attribute__((always_inline, target("avx512f,avx512bw")))

// VPMOVB2M takes bit 7 of each of 64 bytes; adding the bytes to themselves
// brings the next bit up.
ZELK_PLANES_INLINE void to_planes(const unsigned char* lane0, size_t lane_bytes, uint64_t* b,
                                  size_t words) {
    for (size_t i = 0; i < words; ++i) {
#pragma GCC unroll 8
        for (size_t v = 0; v < 8; ++v) {
            __m512i x = _mm512_loadu_si512(lane0 + v * lane_bytes + 64 * i);
#pragma GCC unroll 8
            for (int k = 7; k >= 0; --k) {
                b[(k * words + i) * 8 + v] = _cvtmask64_u64(_mm512_movepi8_mask(x));
                x = _mm512_add_epi8(x, x);
            }
        }
    }
}

}  // namespace planes_avx512
}  // namespace zelk::checksum_detail

#define ZELK_PLANES_NS planes_avx512
#define ZELK_PLANES_NS_SOLVE solve_planes_avx512
#define ZELK_PLANES_TARGET __attribute__((target("avx512f,avx512bw")))
#include "checksum/planes.inc"

#pragma GCC pop_options

#endif  // __x86_64__

#if defined(__x86_64__)

namespace zelk::checksum_detail {

#define ZELK_SUM_TARGET "avx512f,avx512bw"

// With y known, m = b & l = b & ~y per byte, and e = b - 2m.  First the
// arrays of y become planes of m (in place, each lane's start applied); then,
// in memory order, each 64-byte block gets its m bytes back from the 8 plane
// words (VPMOVM2B-like masked adds), e as words and the products with 16-bit
// digits of the weights (PMADDWD).
__attribute__((target(ZELK_SUM_TARGET))) uint64_t planes_sum_avx512(const unsigned char* piece,
                                                                    size_t size, uint64_t* scratch,
                                                                    const uint8_t lane_start[8]) {
    using namespace word_sums;
    using planes_avx512::kB0;
    using planes_avx512::y_field;
    const size_t lane_bytes = size / 8;
    const size_t words = lane_bytes / 64;
    for (int k = 0; k < 8; ++k) {
        const __m512i flip = lane_flip(lane_start, k);
        uint64_t* y = scratch + size_t(y_field(k)) * words * 8;
        const uint64_t* b = scratch + size_t(kB0 + k) * words * 8;
        for (size_t i = 0; i < words; ++i) {
            const __m512i yi = _mm512_load_si512(y + 8 * i);
            const __m512i bi = _mm512_load_si512(b + 8 * i);
            // b & ~(y ^ flip)
            _mm512_store_si512(y + 8 * i, _mm512_ternarylogic_epi64(bi, yi, flip, 0x90));
        }
    }
    GroupedSum sum(size);
    for (size_t v = 0; v < 8; ++v) {
        const unsigned char* lane = piece + v * lane_bytes;
        const uint64_t* m = scratch + v;
        for (size_t i = 0; i < words; ++i) {
            __m512i mb = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __mmask64 bits = _cvtu64_mask64(m[(size_t(y_field(k)) * words + i) * 8]);
                mb =
                    _mm512_mask_add_epi8(mb, bits, mb, _mm512_set1_epi8(static_cast<char>(1 << k)));
            }
            __m512i e[2];
            e_words(_mm512_loadu_si512(lane + 64 * i), mb, e);
            const auto& w = sum.weights();
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t) {
                __m512i& a = sum.acc[t];
                a = _mm512_add_epi32(a, _mm512_madd_epi16(e[0], _mm512_load_si512(w[0][t])));
                a = _mm512_add_epi32(a, _mm512_madd_epi16(e[1], _mm512_load_si512(w[1][t])));
            }
            sum.next_block();
        }
    }
    return sum.h;
}

bool cpu_runs_avx512bw_kernel() noexcept {
    // The tail shorter than a quantum goes to the AVX2 kernel.
    return cpu_runs_avx512_planes() && cpu_runs_avx2_kernel();
}

uint64_t fnv1a64_avx512bw(const unsigned char* p, size_t n, uint64_t h,
                          unsigned char* out) noexcept {
    return hash_in_chunks<solve_planes_avx512, planes_sum_avx512, false>(p, n, h, out);
}

}  // namespace zelk::checksum_detail

#endif  // __x86_64__
