// The rounds of a parallel checksum piece, and its sum, with the instructions
// of the one-thread AVX-512 kernel: the bytes become planes by GF2P8AFFINEQB
// and byte shuffles, the prefix XORs of the rounds are carry-less products,
// and the planes of m go back to bytes once, in memory order, for a sum with
// VPDPWSSD.
#include "checksum/parallel.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "checksum/avx512/transpose.hpp"
#include "checksum/avx512/word_sums.hpp"
#include "checksum/kernels.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::checksum_detail {

bool cpu_runs_avx512_gfni_planes() noexcept { return cpu_runs_avx512_kernel(); }

// Everything down to the sum runs only where cpu_runs_avx512_gfni_planes(),
// and is compiled for its instructions as a whole (see avx512/planes.cpp).
#define ZELK_GFNI_TARGET "avx512f,avx512bw,avx512vbmi,avx512vnni,gfni,vpclmulqdq"
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vnni,gfni,vpclmulqdq")

namespace planes_avx512_gfni {

#define ZELK_PLANES_INLINE inline __attribute__((always_inline, target(ZELK_GFNI_TARGET)))

// Block i of the 8 lanes, one register each, become the 8 plane words of the
// rounds' word i (qword v of plane k: plane k of lane v's block).
ZELK_PLANES_INLINE void to_planes(const unsigned char* lane0, size_t lane_bytes, uint64_t* b,
                                  size_t words) {
    for (size_t i = 0; i < words; ++i) {
        __m512i x[8], plane[8];
#pragma GCC unroll 8
        for (size_t v = 0; v < 8; ++v) {
            x[v] = _mm512_loadu_si512(lane0 + v * lane_bytes + 64 * i);
        }
        avx512_transpose::to_planes(x, plane);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) _mm512_store_si512(b + (k * words + i) * 8, plane[k]);
    }
}

// Bits 0..i of each qword XORed into bit i: a carry-less product with
// all-ones.
ZELK_PLANES_INLINE __m512i prefix_xor_qwords(__m512i x) {
    const __m512i ones = _mm512_set1_epi64(-1);
    const __m512i even = _mm512_clmulepi64_epi128(x, ones, 0x00);
    const __m512i odd = _mm512_clmulepi64_epi128(x, ones, 0x01);
    return _mm512_unpacklo_epi64(even, odd);
}

}  // namespace planes_avx512_gfni
}  // namespace zelk::checksum_detail

#define ZELK_PLANES_NS planes_avx512_gfni
#define ZELK_PLANES_NS_SOLVE solve_planes_avx512_gfni
#define ZELK_PLANES_TARGET __attribute__((target(ZELK_GFNI_TARGET)))
#define ZELK_PLANES_PREFIX_XOR(x) \
    reinterpret_cast<V>(prefix_xor_qwords(reinterpret_cast<__m512i>(x)))
#include "checksum/planes.inc"

namespace zelk::checksum_detail {
namespace planes_avx512_gfni {

// The planes of m = b & ~y of word i, each lane's start applied (flip[k]:
// all-ones in the lanes that enter with bit k set), back to bytes: lane v's
// block goes where plane v of the word was, which is its offset in the piece
// (v * lane_bytes + 64 i).  Every plane of word i is read before any is
// written, so the bytes of m replace the planes of b in place.
ZELK_PLANES_INLINE void masks_to_bytes(uint64_t* scratch, size_t words, size_t i,
                                       const __m512i flip[8]) {
    __m512i m[8], lanes[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const __m512i y = _mm512_load_si512(scratch + (size_t(y_field(k)) * words + i) * 8);
        const __m512i b = _mm512_load_si512(scratch + (size_t(kB0 + k) * words + i) * 8);
        m[k] = _mm512_ternarylogic_epi64(b, y, flip[k], 0x90);  // b & ~(y ^ flip)
    }
    avx512_transpose::transpose_qwords(m, lanes);
#pragma GCC unroll 8
    for (size_t v = 0; v < 8; ++v) {
        _mm512_store_si512(scratch + (v * words + i) * 8,
                           avx512_transpose::planes_to_bytes(lanes[v]));
    }
}

}  // namespace planes_avx512_gfni

// With y known, m = b & l = b & ~y per byte, and e = b - 2m: the m bytes of
// the piece are laid out in memory order over the planes of b, then each
// block of b and m gives e as words, multiplied by 16-bit digits of the
// weights and summed by VPDPWSSD.
__attribute__((target(ZELK_GFNI_TARGET))) uint64_t planes_sum_avx512_gfni(
    const unsigned char* piece, size_t size, uint64_t* scratch, const uint8_t lane_start[8]) {
    using namespace word_sums;
    const size_t words = size / 8 / 64;
    __m512i flip[8];
    for (int k = 0; k < 8; ++k) flip[k] = lane_flip(lane_start, k);
    for (size_t i = 0; i < words; ++i) planes_avx512_gfni::masks_to_bytes(scratch, words, i, flip);
    const auto* masks = reinterpret_cast<const unsigned char*>(scratch);
    GroupedSum sum(size);
    for (size_t at = 0; at < size; at += 64) {
        __m512i e[2];
        e_words(_mm512_loadu_si512(piece + at), _mm512_load_si512(masks + at), e);
        const auto& w = sum.weights();
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            sum.acc[t] = _mm512_dpwssd_epi32(sum.acc[t], e[0], _mm512_load_si512(w[0][t]));
            sum.acc[t] = _mm512_dpwssd_epi32(sum.acc[t], e[1], _mm512_load_si512(w[1][t]));
        }
        sum.next_block();
    }
    return sum.h;
}

}  // namespace zelk::checksum_detail

#pragma GCC pop_options

#endif  // __x86_64__
