// The rounds of a parallel checksum piece with AVX2 (CPUs without AVX-512):
// one 64-bit element per lane, a lane's word being two halves of 256 bits.
// Then the sum of a solved piece, and the one-thread kernel made of both.
#include "checksum/parallel.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "checksum/chunks.hpp"
#include "checksum/kernels.hpp"

// The 64-byte words of the rounds are passed only to inlined functions, so
// the ABI of returning one without AVX-512 never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelk::checksum_detail {

// The instructions used: the AVX2 kernel's (whose products the sum shares)
// and the 256-bit carry-less multiplication; and the check that this CPU has
// them.
bool cpu_runs_avx2_planes() noexcept {
    return cpu_runs_avx2_kernel() && (cpu_feature_words().leaf7_ecx & bit_VPCLMULQDQ);
}

// Everything below runs only where cpu_runs_avx2_planes(), and is compiled
// for its instructions as a whole: the lambdas of the rounds take no target
// attribute of their own.
#pragma GCC push_options
#pragma GCC target("avx2,pclmul,vpclmulqdq")

namespace planes_avx2 {

#define ZELK_PLANES_INLINE inline __attribute__((always_inline))

// VPMOVMSKB takes bit 7 of each of 32 bytes, half a plane word; adding the
// bytes to themselves brings the next bit up.
ZELK_PLANES_INLINE void to_planes(const unsigned char* lane0, size_t lane_bytes, uint64_t* b,
                                  size_t words) {
    auto* half_words = reinterpret_cast<uint32_t*>(b);
    for (size_t i = 0; i < words; ++i) {
#pragma GCC unroll 8
        for (size_t v = 0; v < 8; ++v) {
            const unsigned char* block = lane0 + v * lane_bytes + 64 * i;
            __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
            __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
#pragma GCC unroll 8
            for (int k = 7; k >= 0; --k) {
                uint32_t* at = half_words + 2 * ((k * words + i) * 8 + v);
                at[0] = static_cast<uint32_t>(_mm256_movemask_epi8(lo));
                at[1] = static_cast<uint32_t>(_mm256_movemask_epi8(hi));
                lo = _mm256_add_epi8(lo, lo);
                hi = _mm256_add_epi8(hi, hi);
            }
        }
    }
}

// A word of the 8 lanes in two 256-bit registers (lanes 0-3, 4-7).  GCC's
// generic 512-bit vectors without AVX-512, and a copy of this struct as a
// whole, go through the stack and general registers; copied member by
// member, the rounds keep it in registers (twice as fast).
struct __attribute__((may_alias)) V {
    __m256i lo, hi;
    V() : lo(_mm256_setzero_si256()), hi(_mm256_setzero_si256()) {}
    V(__m256i l, __m256i h) : lo(l), hi(h) {}
    ZELK_PLANES_INLINE V(const V& o) : lo(o.lo), hi(o.hi) {}
    ZELK_PLANES_INLINE V& operator=(const V& o) {
        lo = o.lo;
        hi = o.hi;
        return *this;
    }
};
ZELK_PLANES_INLINE V operator&(V a, V b) { return {a.lo & b.lo, a.hi & b.hi}; }
ZELK_PLANES_INLINE V operator|(V a, V b) { return {a.lo | b.lo, a.hi | b.hi}; }
ZELK_PLANES_INLINE V operator^(V a, V b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
ZELK_PLANES_INLINE V operator~(V a) { return {~a.lo, ~a.hi}; }
ZELK_PLANES_INLINE V& operator^=(V& a, V b) { return a = a ^ b; }
ZELK_PLANES_INLINE V operator<<(V a, int s) {
    return {_mm256_slli_epi64(a.lo, s), _mm256_slli_epi64(a.hi, s)};
}
ZELK_PLANES_INLINE V sign_mask(V x) {
    const __m256i zero = _mm256_setzero_si256();
    return {_mm256_cmpgt_epi64(zero, x.lo), _mm256_cmpgt_epi64(zero, x.hi)};
}
ZELK_PLANES_INLINE uint64_t element(const V& x, int v) {
    return static_cast<uint64_t>(v < 4 ? x.lo[v] : x.hi[v - 4]);
}
ZELK_PLANES_INLINE void set_element(V& x, int v, uint64_t value) {
    (v < 4 ? x.lo[v] : x.hi[v - 4]) = static_cast<long long>(value);
}
#define ZELK_PLANES_OWN_VECTOR

// The prefix XOR of each 64-bit element is its carry-less product with
// all-ones (the low half of it): two VPCLMULQDQ per four elements, one for
// the even ones, one for the odd.
ZELK_PLANES_INLINE __m256i prefix_xor_4(__m256i x) {
    const __m256i ones = _mm256_set1_epi64x(-1);
    return _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(x, ones, 0x00),
                                 _mm256_clmulepi64_epi128(x, ones, 0x01));
}
ZELK_PLANES_INLINE V prefix_xor_clmul(V x) { return {prefix_xor_4(x.lo), prefix_xor_4(x.hi)}; }
#define ZELK_PLANES_PREFIX_XOR prefix_xor_clmul

}  // namespace planes_avx2
}  // namespace zelk::checksum_detail

#define ZELK_PLANES_NS planes_avx2
#define ZELK_PLANES_NS_SOLVE solve_planes_avx2
#define ZELK_PLANES_TARGET
#include "checksum/planes.inc"

namespace zelk::checksum_detail {
namespace {

// Rows r[0..3] of a 4x4 matrix of qwords become its columns.
inline __attribute__((always_inline)) void transpose4(__m256i r[4]) {
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    r[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    r[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    r[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    r[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

}  // namespace

// With y known, m = b & l = b & ~y per byte, e = b - 2m.  The arrays of y
// become planes of m (each lane's start applied), and word i of the 8 lanes
// is transposed in place in the arrays of b: plane k of block i of lane v
// moves from b[(k * words + i) * 8 + v] to b[(v * words + i) * 8 + k], which
// is the same set of places for each i.  The 8 planes of every block are
// then together, the blocks in memory order, as sum_blocks_avx2 takes them.
uint64_t planes_sum_avx2(const unsigned char* piece, size_t size, uint64_t* scratch,
                         const uint8_t lane_start[8]) {
    using planes_avx2::kB0;
    using planes_avx2::y_field;
    const size_t words = size / 8 / 64;
    __m256i flip[8][2];
    for (int k = 0; k < 8; ++k) {
        for (int half = 0; half < 2; ++half) {
            const uint8_t* s = lane_start + 4 * half;
            flip[k][half] = _mm256_setr_epi64x(-((s[0] >> k) & 1), -((s[1] >> k) & 1),
                                               -((s[2] >> k) & 1), -((s[3] >> k) & 1));
        }
    }
    for (size_t i = 0; i < words; ++i) {
        __m256i m[2][2][4];  // [lane half][plane half][row]
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const uint64_t* y = scratch + (size_t(y_field(k)) * words + i) * 8;
            const uint64_t* b = scratch + (size_t(kB0 + k) * words + i) * 8;
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                const __m256i yv =
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(y + 4 * half));
                const __m256i bv =
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(b + 4 * half));
                m[half][k / 4][k % 4] = _mm256_andnot_si256(yv ^ flip[k][half], bv);
            }
        }
#pragma GCC unroll 2
        for (int lanes = 0; lanes < 2; ++lanes) {
#pragma GCC unroll 2
            for (int planes = 0; planes < 2; ++planes) {
                __m256i* r = m[lanes][planes];
                transpose4(r);
                for (int j = 0; j < 4; ++j) {
                    const size_t v = 4 * size_t(lanes) + j;
                    _mm256_store_si256(
                        reinterpret_cast<__m256i*>(scratch + (v * words + i) * 8 + 4 * planes),
                        r[j]);
                }
            }
        }
    }
    return sum_blocks_avx2(piece, size, scratch);
}

bool cpu_runs_avx2x8_kernel() noexcept { return cpu_runs_avx2_planes(); }

uint64_t fnv1a64_avx2x8(const unsigned char* p, size_t n, uint64_t h, unsigned char* out) noexcept {
    return hash_in_chunks<solve_planes_avx2, planes_sum_avx2, true>(p, n, h, out);
}

}  // namespace zelk::checksum_detail

#pragma GCC pop_options

#endif  // __x86_64__
