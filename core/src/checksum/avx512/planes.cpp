// The rounds of a parallel checksum piece with AVX-512 F and BW (any AVX-512
// CPU): one 64-bit element per lane in a 512-bit register.  Then the sum of a
// solved piece, and the one-thread kernel made of both (for CPUs with
// AVX-512 F and BW but not the instructions of checksum_avx512.cpp).
#include "checksum/parallel.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "checksum/avx512/lanes.hpp"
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
namespace {

#define ZELK_SUM_TARGET "avx512f,avx512bw"
#define ZELK_SUM_INLINE inline __attribute__((always_inline, target(ZELK_SUM_TARGET)))

// The sum is taken over groups of this many bytes, whose 32-bit lanes hold
// their products exactly (see planes_sum_avx512) before h absorbs them.
constexpr size_t kSumGroup = 1024;

// Digits of P^(kSumGroup - j) in balanced base 2^16 for offset j of a group,
// in the order the products meet them: block, then register (PUNPCKLBW /
// PUNPCKHBW), digit and word.  Word w of register r of a block holds e of
// offset 16 (w / 8) + 8 r + w % 8, the 16-byte lanes being interleaved apart.
struct SumWeights {
    int16_t v[kSumGroup / 64][2][4][32];
};
constexpr SumWeights make_sum_weights() {
    SumWeights w{};
    for (size_t blk = 0; blk < kSumGroup / 64; ++blk) {
        for (size_t reg = 0; reg < 2; ++reg) {
            for (size_t word = 0; word < 32; ++word) {
                const size_t j = 64 * blk + 16 * (word / 8) + 8 * reg + word % 8;
                const uint64_t weight = power(kFnvPrime, kSumGroup - j);
                for (int t = 0; t < 4; ++t) {
                    w.v[blk][reg][t][word] = static_cast<int16_t>(balanced_digit(weight, t, 16));
                }
            }
        }
    }
    return w;
}
alignas(64) constexpr SumWeights kSumWeights = make_sum_weights();
constexpr uint64_t kSumGroupPower = power(kFnvPrime, kSumGroup);

// sum_t 2^(16t) * (sum of the lanes of acc[t]) mod 2^64.  Digits 2 and 3 are
// scaled by 2^32 and more, so only their sums mod 2^32 matter.
ZELK_SUM_INLINE uint64_t fold(const __m512i acc[4]) {
    const __m512i high = _mm512_add_epi32(acc[2], _mm512_slli_epi32(acc[3], 16));
    return static_cast<uint64_t>(lane_sum_signed(acc[0])) +
           (static_cast<uint64_t>(lane_sum_signed(acc[1])) << 16) +
           (uint64_t{lane_sum_mod32(high)} << 32);
}

}  // namespace

// With y known, m = b & l = b & ~y per byte, and e = b - 2m.  First the
// arrays of y become planes of m (in place, each lane's start applied); then,
// in memory order, each 64-byte block gets its m bytes back from the 8 plane
// words (VPMOVM2B-like masked adds), e as words (PMADDUBSW of the pairs
// (b, m) with (1, -2)) and the products with 16-bit digits of the weights
// (PMADDWD).  Per group, a 32-bit lane of digits 0 and 1 adds 32 sums of two
// products of at most 255 * 32768: below 2^30, exact.
__attribute__((target(ZELK_SUM_TARGET))) uint64_t planes_sum_avx512(const unsigned char* piece,
                                                                    size_t size, uint64_t* scratch,
                                                                    const uint8_t lane_start[8]) {
    using planes_avx512::kB0;
    using planes_avx512::y_field;
    const size_t lane_bytes = size / 8;
    const size_t words = lane_bytes / 64;
    for (int k = 0; k < 8; ++k) {
        __mmask8 starts_set = 0;
        for (int v = 0; v < 8; ++v)
            starts_set |= static_cast<__mmask8>(((lane_start[v] >> k) & 1) << v);
        const __m512i flip = _mm512_maskz_mov_epi64(starts_set, _mm512_set1_epi64(-1));
        uint64_t* y = scratch + size_t(y_field(k)) * words * 8;
        const uint64_t* b = scratch + size_t(kB0 + k) * words * 8;
        for (size_t i = 0; i < words; ++i) {
            const __m512i yi = _mm512_load_si512(y + 8 * i);
            const __m512i bi = _mm512_load_si512(b + 8 * i);
            // b & ~(y ^ flip)
            _mm512_store_si512(y + 8 * i, _mm512_ternarylogic_epi64(bi, yi, flip, 0x90));
        }
    }
    const __m512i one_minus_two = _mm512_set1_epi16(static_cast<short>(0xFE01));  // bytes 1, -2
    __m512i acc[4];
    for (auto& a : acc) a = _mm512_setzero_si512();
    uint64_t h = 0;
    // The last group ends with the piece; the first may be short, and starts
    // as far into the weights as it is short (h is 0 until it ends).
    size_t pos = (kSumGroup - size % kSumGroup) % kSumGroup;
    for (size_t v = 0; v < 8; ++v) {
        const unsigned char* lane = piece + v * lane_bytes;
        const uint64_t* m = scratch + v;
        for (size_t i = 0; i < words; ++i) {
            const __m512i bytes = _mm512_loadu_si512(lane + 64 * i);
            __m512i mb = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const __mmask64 bits = _cvtu64_mask64(m[(size_t(y_field(k)) * words + i) * 8]);
                mb =
                    _mm512_mask_add_epi8(mb, bits, mb, _mm512_set1_epi8(static_cast<char>(1 << k)));
            }
            const __m512i e0 = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(bytes, mb), one_minus_two);
            const __m512i e1 = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(bytes, mb), one_minus_two);
            const auto& w = kSumWeights.v[pos / 64];
#pragma GCC unroll 4
            for (int t = 0; t < 4; ++t) {
                acc[t] =
                    _mm512_add_epi32(acc[t], _mm512_madd_epi16(e0, _mm512_load_si512(w[0][t])));
                acc[t] =
                    _mm512_add_epi32(acc[t], _mm512_madd_epi16(e1, _mm512_load_si512(w[1][t])));
            }
            pos += 64;
            if (pos == kSumGroup) {
                h = h * kSumGroupPower + fold(acc);
                for (auto& a : acc) a = _mm512_setzero_si512();
                pos = 0;
            }
        }
    }
    return h;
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
