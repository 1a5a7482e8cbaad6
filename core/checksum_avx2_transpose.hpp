// Internal to the checksum: the byte and bit transpositions of a 64-byte
// block that the AVX2 kernels share, between bytes and bit planes.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

namespace zelk::checksum_detail::avx2_transpose {

#define ZELK_TRANSPOSE_INLINE inline __attribute__((always_inline, target("avx2")))

// Transposes the 64 bytes as an 8x8 matrix of rows of 8 (a: rows 0-3, b:
// rows 4-7): afterwards qword c holds byte c of every row, in row order.
ZELK_TRANSPOSE_INLINE void transpose_bytes(__m256i& a, __m256i& b) {
    // Interleaving bytes, then words, gathers one column of rows 0,4,1,5 in
    // a dword of the low lane and of rows 2,6,3,7 in the high lane.
    const __m256i t0 = _mm256_unpacklo_epi8(a, b);
    const __m256i t1 = _mm256_unpackhi_epi8(a, b);
    const __m256i u0 = _mm256_unpacklo_epi16(t0, t1);  // columns 0-3
    const __m256i u1 = _mm256_unpackhi_epi16(t0, t1);  // columns 4-7
    // Pair the two dwords of each column, then put the rows in order.
    const __m256i pair = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i order = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0,
                                           2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    a = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(u0, pair), order);
    b = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(u1, pair), order);
}

// Transposes the 8x8 bit matrix in each qword: bit 8r + c goes to bit
// 8c + r.  Three exchanges of blocks across the diagonal: single bits, 2x2
// and 4x4 blocks.
ZELK_TRANSPOSE_INLINE __m256i transpose_bits(__m256i x) {
    __m256i t = (x ^ _mm256_srli_epi64(x, 7)) & _mm256_set1_epi64x(0x00AA00AA00AA00AA);
    x = x ^ t ^ _mm256_slli_epi64(t, 7);
    t = (x ^ _mm256_srli_epi64(x, 14)) & _mm256_set1_epi64x(0x0000CCCC0000CCCC);
    x = x ^ t ^ _mm256_slli_epi64(t, 14);
    t = (x ^ _mm256_srli_epi64(x, 28)) & _mm256_set1_epi64x(0x00000000F0F0F0F0);
    return x ^ t ^ _mm256_slli_epi64(t, 28);
}

// 64 bytes (lo: bytes 0-31, hi: 32-63) to their 8 bit planes (lo: planes
// 0-3, hi: 4-7, bit j of plane k being bit k of byte j): both steps of
// from_planes in the other order, each its own inverse.
ZELK_TRANSPOSE_INLINE void to_planes_of_block(__m256i& lo, __m256i& hi) {
    lo = transpose_bits(lo);
    hi = transpose_bits(hi);
    transpose_bytes(lo, hi);
}

#undef ZELK_TRANSPOSE_INLINE

}  // namespace zelk::checksum_detail::avx2_transpose

#endif  // __x86_64__
