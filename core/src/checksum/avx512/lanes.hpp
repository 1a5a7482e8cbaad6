// Sums of the sixteen 32-bit lanes of a 512-bit register, for the AVX-512
// kernels.  Not _mm512_reduce_add_epi32: it adds the lanes as signed ints,
// whose overflow is undefined behaviour even where only the sum mod 2^32
// is wanted.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zelk::checksum_detail {

#define ZELK_LANES_INLINE inline __attribute__((always_inline, target("avx512f")))

// The exact sum of the lanes taken as signed.
ZELK_LANES_INLINE int64_t lane_sum_signed(__m512i v) {
    const __m512i lo = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(v));
    const __m512i hi = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(v, 1));
    return _mm512_reduce_add_epi64(_mm512_add_epi64(lo, hi));
}

// The sum of the lanes mod 2^32.
ZELK_LANES_INLINE uint32_t lane_sum_mod32(__m512i v) {
    const __m512i lo = _mm512_cvtepu32_epi64(_mm512_castsi512_si256(v));
    const __m512i hi = _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1));
    // At most 16 (2^32 - 1): no 64-bit lane or sum overflows.
    return static_cast<uint32_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(lo, hi)));
}

#undef ZELK_LANES_INLINE

}  // namespace zelk::checksum_detail
