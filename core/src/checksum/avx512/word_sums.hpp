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

// The sum of a piece's blocks, taken in memory order.  Per block: the
// products of its e words with weights() go into acc, then next_block().
struct GroupedSum {
    __m512i acc[4];
    uint64_t h = 0;
    // The last group ends with the piece; the first may be short, and starts
    // as far into the weights as it is short (h is 0 until it ends).
    size_t pos;

    ZELK_WORD_SUMS_INLINE explicit GroupedSum(size_t n)
        : pos((kSumGroup - n % kSumGroup) % kSumGroup) {
        for (auto& a : acc) a = _mm512_setzero_si512();
    }
    ZELK_WORD_SUMS_INLINE const int16_t (&weights() const)[2][4][32] {
        return kSumWeights.v[pos / 64];
    }
    ZELK_WORD_SUMS_INLINE void next_block() {
        pos += 64;
        if (pos == kSumGroup) {
            h = h * kSumGroupPower + fold(acc);
            for (auto& a : acc) a = _mm512_setzero_si512();
            pos = 0;
        }
    }
};

// All-ones in the qwords of the lanes that enter the piece with bit k of
// their low byte set.
ZELK_WORD_SUMS_INLINE __m512i lane_flip(const uint8_t lane_start[8], int k) {
    __mmask8 starts_set = 0;
    for (int v = 0; v < 8; ++v)
        starts_set |= static_cast<__mmask8>(((lane_start[v] >> k) & 1) << v);
    return _mm512_maskz_mov_epi64(starts_set, _mm512_set1_epi64(-1));
}

#undef ZELK_WORD_SUMS_INLINE

}  // namespace zelk::checksum_detail::word_sums
