// The sum of a solved piece of the parallel checksum with AVX-512 words:
// sum_j e_j P^(n - j) with e = b - 2m, taken over groups of kSumGroup bytes
// whose products the 32-bit lanes hold exactly, and folded into h once per
// group: h = h P^kSumGroup + fold(acc).  Shared by the sums of
// avx512/planes.cpp (F and BW) and avx512/planes_gfni.cpp (with VNNI).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "checksum/avx512/lanes.hpp"
#include "checksum/kernels.hpp"

namespace zelk::checksum_detail::word_sums {

#define ZELK_WORD_SUMS_INLINE inline __attribute__((always_inline, target("avx512f,avx512bw")))

// The sum is taken over groups of this many bytes; per group, a 32-bit lane
// of digits 0 and 1 adds 32 sums of two products of at most 255 * 32768:
// below 2^30, exact.
inline constexpr size_t kSumGroup = 1024;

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
alignas(64) inline constexpr SumWeights kSumWeights = make_sum_weights();
inline constexpr uint64_t kSumGroupPower = power(kFnvPrime, kSumGroup);

// Where the first group of an n-byte piece starts in the weights: the last
// group ends with the piece, the first may be short (h is 0 until it ends).
constexpr size_t first_group_offset(size_t n) { return (kSumGroup - n % kSumGroup) % kSumGroup; }

// The e = b - 2m of a block as words, in the order of the weights: PMADDUBSW
// of the pairs (b, m) with (1, -2).
ZELK_WORD_SUMS_INLINE void e_words(__m512i bytes, __m512i mb, __m512i e[2]) {
    const __m512i one_minus_two = _mm512_set1_epi16(static_cast<short>(0xFE01));  // bytes 1, -2
    e[0] = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(bytes, mb), one_minus_two);
    e[1] = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(bytes, mb), one_minus_two);
}

// sum_t 2^(16t) * (sum of the lanes of acc[t]) mod 2^64.  Digits 2 and 3 are
// scaled by 2^32 and more, so only their sums mod 2^32 matter.
ZELK_WORD_SUMS_INLINE uint64_t fold(const __m512i acc[4]) {
    const __m512i high = _mm512_add_epi32(acc[2], _mm512_slli_epi32(acc[3], 16));
    return static_cast<uint64_t>(lane_sum_signed(acc[0])) +
           (static_cast<uint64_t>(lane_sum_signed(acc[1])) << 16) +
           (uint64_t{lane_sum_mod32(high)} << 32);
}

#undef ZELK_WORD_SUMS_INLINE

}  // namespace zelk::checksum_detail::word_sums
