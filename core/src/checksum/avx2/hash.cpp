// The checksum with AVX2 and PCLMULQDQ, 64 bytes at a time, bit-identical
// to the plain loop.
//
// The math is the AVX-512 kernel's (see avx512/hash.cpp): with m = b & l,
//     h_n = h_0 P^n + sum_j (b_j - 2 m_j) P^(n-j)   (mod 2^64),
// and the low bytes, bit plane by bit plane, are prefix XORs.  Here a block
// of 64 bytes has its planes in 64-bit words, and the two blocks of a pair
// share SSE registers (qword 0: first block, qword 1: second):
//   - VPMOVMSKB collects bit 7 of 32 bytes; adding the bytes to themselves
//     brings the next bit up, so eight of them per half give the planes;
//   - each plane of y is one carry-less multiplication by all-ones per block,
//     and planes 0-3 of a pair are solved beside planes 4-7 of the pair
//     before, two independent chains of dependent planes;
//   - the planes of m go back to bytes by an 8x8 byte transposition and an
//     8x8 bit transposition in each qword (shifts and masks);
//   - e = b - 2m is formed per byte (PMADDUBSW of the pairs (b, m) with
//     (1, -2)) and multiplied by 16-bit digits of its weight (PMADDWD).
// Copying, each pair is stored as its planes are taken, and its bytes are
// read back from the copy for the products, so the hash is of what was
// stored even if the source changes meanwhile.
#include "checksum/kernels.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace zelk::checksum_detail {

// The instructions used, and the check that this CPU has them.
#define ZELK_AVX2_TARGET "avx2,pclmul"
#define ZELK_AVX2_INLINE inline __attribute__((always_inline, target(ZELK_AVX2_TARGET)))

bool cpu_runs_avx2_kernel() noexcept {
    const CpuFeatureWords& f = cpu_feature_words();
    const bool ymm = (f.saved_state & 0x06) == 0x06;  // SSE and AVX registers
    return ymm && (f.leaf1_ecx & bit_PCLMUL) && (f.leaf7_ebx & bit_AVX2);
}

namespace {

constexpr size_t kBlock = 64;
// Two blocks are solved side by side.
constexpr size_t kPair = 2 * kBlock;
// Pairs whose dot products share 32-bit sums before they are folded into h.
// Per pair, a lane of the digit-0 and digit-1 sums grows by at most
// 8 * 2 * 255 * 32768 < 2^27, so 8 pairs stay below 2^31; digits 2 and 3 are
// scaled by 2^32 and more, where wrapping does not matter.
constexpr size_t kGroupPairs = 8;
constexpr size_t kGroup = kPair * kGroupPairs;

// Word w of e register r (see signed_bytes) holds e of this offset in the
// block: PUNPCKL/HBW take bytes 0-7 / 8-15 of each 16-byte lane.
constexpr size_t e_offset(size_t reg, size_t word) {
    return 32 * (reg >> 1) + 16 * (word >> 3) + 8 * (reg & 1) + (word & 7);
}

// Digits of P^(kGroup - j) in balanced base 2^16, for offset j in the group,
// in the order the products meet them.
struct Weights {
    int16_t v[2 * kGroupPairs][4][4][16];  // [block][register][digit][word]
};
constexpr Weights make_weights() {
    Weights w{};
    for (size_t blk = 0; blk < 2 * kGroupPairs; ++blk) {
        for (size_t reg = 0; reg < 4; ++reg) {
            for (size_t word = 0; word < 16; ++word) {
                const uint64_t weight =
                    power(kFnvPrime, kGroup - kBlock * blk - e_offset(reg, word));
                for (int t = 0; t < 4; ++t) {
                    w.v[blk][reg][t][word] = static_cast<int16_t>(balanced_digit(weight, t, 16));
                }
            }
        }
    }
    return w;
}
alignas(32) constexpr Weights kWeights = make_weights();

// P^(kPair * i): what h is multiplied by over i pairs.
struct PairPowers {
    uint64_t v[kGroupPairs + 1];
};
constexpr PairPowers make_pair_powers() {
    PairPowers p{};
    for (size_t i = 0; i <= kGroupPairs; ++i) p.v[i] = power(kFnvPrime, kPair * i);
    return p;
}
constexpr PairPowers kPairPowers = make_pair_powers();

// The bit planes of a pair, prepared before the pair is solved: plane k of
// block 0 in qword 0 of plane[k], of block 1 in qword 1.  VPMOVMSKB collects
// bit 7 of 32 bytes; adding the bytes to themselves brings the next bit up.
// With `copy`, the bytes are also stored there.
struct PairPlanes {
    alignas(16) uint32_t plane[8][4];
};

ZELK_AVX2_INLINE void to_planes(const unsigned char* src, PairPlanes& out, unsigned char* copy) {
#pragma GCC unroll 4
    for (int half = 0; half < 4; ++half) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * half));
        if (copy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 32 * half), x);
#pragma GCC unroll 8
        for (int k = 7; k >= 0; --k) {
            out.plane[k][half] = static_cast<uint32_t>(_mm256_movemask_epi8(x));
            x = _mm256_add_epi8(x, x);
        }
    }
}

// Transposes the 64 bytes as an 8x8 matrix of rows of 8 (a: rows 0-3, b:
// rows 4-7): afterwards qword c holds byte c of every row, in row order.
ZELK_AVX2_INLINE void transpose_bytes(__m256i& a, __m256i& b) {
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
ZELK_AVX2_INLINE __m256i transpose_bits(__m256i x) {
    __m256i t = (x ^ _mm256_srli_epi64(x, 7)) & _mm256_set1_epi64x(0x00AA00AA00AA00AA);
    x = x ^ t ^ _mm256_slli_epi64(t, 7);
    t = (x ^ _mm256_srli_epi64(x, 14)) & _mm256_set1_epi64x(0x0000CCCC0000CCCC);
    x = x ^ t ^ _mm256_slli_epi64(t, 14);
    t = (x ^ _mm256_srli_epi64(x, 28)) & _mm256_set1_epi64x(0x00000000F0F0F0F0);
    return x ^ t ^ _mm256_slli_epi64(t, 28);
}

// 8 bit planes (lo: planes 0-3, hi: 4-7) back to 64 bytes in memory order.
// With the plane bytes transposed, qword g holds byte g of each plane: an
// 8x8 bit matrix whose transposition is bytes 8g .. 8g+7.
ZELK_AVX2_INLINE void from_planes(__m256i& lo, __m256i& hi) {
    transpose_bytes(lo, hi);
    lo = transpose_bits(lo);
    hi = transpose_bits(hi);
}

// The planes of y of a pair while they are solved (qword i: block i), with
// the carries that build F_k from the planes below k, as in the AVX-512
// kernel.  GCC's vector operators stand for PAND, PXOR, POR, PANDN.
struct Planes {
    __m128i y[8];
    __m128i c2, c3, c4, c5, c6, d5, d6, x1, x2;
};

ZELK_AVX2_INLINE __m128i majority(__m128i a, __m128i b, __m128i c) {
    return (a & b) | (c & (a | b));
}

template <int k>
ZELK_AVX2_INLINE __m128i carry_into(Planes& p) {
    const __m128i* y = p.y;
    if constexpr (k == 1) {
        return y[0];
    } else if constexpr (k == 2) {
        p.c2 = y[1] & y[0];
        return ~y[0] & y[1];
    } else if constexpr (k == 3) {
        p.c3 = majority(y[2], y[1], p.c2);
        return y[2] ^ p.c3;
    } else if constexpr (k == 4) {
        p.c4 = majority(y[3], y[2], p.c3);
        return y[3] ^ p.c4 ^ y[0];
    } else if constexpr (k == 5) {
        p.x1 = y[1] ^ y[0];
        p.d5 = (y[4] ^ y[3] ^ p.c4) & y[0];
        p.c5 = majority(y[4], y[3], p.c4);
        return y[4] ^ p.c5 ^ p.x1 ^ p.d5;
    } else if constexpr (k == 6) {
        p.x2 = y[2] ^ y[1] ^ p.c2;
        p.d6 = majority(y[5] ^ y[4] ^ p.c5, p.x1, p.d5);
        p.c6 = majority(y[5], y[4], p.c5);
        return y[5] ^ p.c6 ^ p.x2 ^ p.d6;
    } else {
        const __m128i x3 = y[3] ^ y[2] ^ p.c3;
        const __m128i d7 = majority(y[6] ^ y[5] ^ p.c6, p.x2, p.d6);
        const __m128i c7 = majority(y[6], y[5], p.c6);
        return y[6] ^ c7 ^ x3 ^ d7 ^ y[0];
    }
}

// Plane k of y for both blocks: the prefix XOR of B_k ^ (F_k one byte
// later), XOR bit k of the low byte entering the block.  `low` (both qwords
// 0 or all-ones) enters block 0 and is advanced past block 1.
//
// The low byte leaving a block is 179 y at its last byte, so its bit k is
// y_k ^ F_k there: the entering bit XOR the top bit of (prefix ^ F), which
// also counts bit 63 of F that the shift dropped.  Block 1 enters with
// block 0's.
template <int k>
ZELK_AVX2_INLINE void solve_plane(Planes& p, const PairPlanes& b, __m128i& low) {
    const __m128i ones = _mm_set1_epi64x(-1);
    const __m128i bk = _mm_load_si128(reinterpret_cast<const __m128i*>(b.plane[k]));
    __m128i f = _mm_setzero_si128();
    if constexpr (k > 0) f = carry_into<k>(p);
    const __m128i g = bk ^ _mm_slli_epi64(f, 1);
    const __m128i within = _mm_unpacklo_epi64(_mm_clmulepi64_si128(g, ones, 0x00),
                                              _mm_clmulepi64_si128(g, ones, 0x01));
    // All-ones where the top bit of prefix ^ F is set.
    const __m128i parity = _mm_cmpgt_epi64(_mm_setzero_si128(), within ^ f);
    const __m128i flips = low ^ _mm_slli_si128(parity, 8);
    p.y[k] = within ^ flips;
    const __m128i out = flips ^ parity;
    low = _mm_unpackhi_epi64(out, out);
}

// e = b - 2m of a block as 64 words (in e_offset order), from its data bytes
// and its planes of m (lo: planes 0-3, hi: 4-7).
ZELK_AVX2_INLINE void signed_bytes(const unsigned char* src, __m256i m_lo, __m256i m_hi,
                                   __m256i e[4]) {
    from_planes(m_lo, m_hi);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    const __m256i one_minus_two = _mm256_set1_epi16(static_cast<short>(0xFE01));  // bytes 1, -2
    e[0] = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(lo, m_lo), one_minus_two);
    e[1] = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(lo, m_lo), one_minus_two);
    e[2] = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(hi, m_hi), one_minus_two);
    e[3] = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(hi, m_hi), one_minus_two);
}

// acc[t] += e times digit t of the weights, two products to a lane.
ZELK_AVX2_INLINE void dot(__m256i acc[4], const __m256i e[4], const int16_t (*w)[4][16]) {
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            const __m256i wt = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[r][t]));
            acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(e[r], wt));
        }
    }
}

// The exact sum of the 8 lanes.
ZELK_AVX2_INLINE int64_t lane_sum(__m256i v) {
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

// sum_t 2^(16t) * (sum of the lanes of acc[t]) mod 2^64.
ZELK_AVX2_INLINE uint64_t fold(const __m256i acc[4]) {
    uint64_t r = 0;
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) r += static_cast<uint64_t>(lane_sum(acc[t])) << (16 * t);
    return r;
}

// The products of a solved pair, added to acc: the planes of m = b & ~y
// regrouped by block (planes 0-3 and 4-7 of each), then e and its weights.
ZELK_AVX2_INLINE void add_products(const unsigned char* src, const PairPlanes& b, const Planes& p,
                                   __m256i acc[4], const int16_t (*w)[4][4][16]) {
    __m128i m[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        m[k] = ~p.y[k] & _mm_load_si128(reinterpret_cast<const __m128i*>(b.plane[k]));
    }
    __m256i by_block[2][2];
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
        const __m256i even =
            _mm256_inserti128_si256(_mm256_castsi128_si256(m[4 * half]), m[4 * half + 2], 1);
        const __m256i odd =
            _mm256_inserti128_si256(_mm256_castsi128_si256(m[4 * half + 1]), m[4 * half + 3], 1);
        by_block[0][half] = _mm256_unpacklo_epi64(even, odd);
        by_block[1][half] = _mm256_unpackhi_epi64(even, odd);
    }
    __m256i e[4];
    signed_bytes(src, by_block[0][0], by_block[0][1], e);
    dot(acc, e, w[0]);
    signed_bytes(src + kBlock, by_block[1][0], by_block[1][1], e);
    dot(acc, e, w[1]);
}

// The input as pairs, the last one completed by zero bytes (e = 0) in a copy,
// and the weights of each pair.  Pairs are folded into h in groups of
// kGroupPairs; the last group, of 1 to kGroupPairs pairs, takes the weights
// of a group's last pairs.  When copying to `out`, every pair but the last
// is stored by to_planes (store) and read back from there (pair); the last
// one is stored from `last` before the pipeline starts.
struct Input {
    const unsigned char* p;
    unsigned char* out;  // null: hash only
    size_t pairs;
    size_t last_group;  // first pair of the last group
    size_t last_count;  // pairs in it
    alignas(32) unsigned char last[kPair];

    const unsigned char* source(size_t i) const { return i + 1 < pairs ? p + i * kPair : last; }
    unsigned char* store(size_t i) const {
        return out && i + 1 < pairs ? out + i * kPair : nullptr;
    }
    const unsigned char* pair(size_t i) const {
        return out && i + 1 < pairs ? out + i * kPair : source(i);
    }
    size_t weight_index(size_t i) const {
        return i >= last_group ? kGroupPairs - last_count + (i - last_group) : i % kGroupPairs;
    }
};

// Plane k of a pair beside plane k + 4 of the pair before.  A plane waits for
// the plane below it in its pair and for the same plane of the pair before,
// so the two chains of four planes are independent of each other.
template <int k>
ZELK_AVX2_INLINE void step(Planes& first, const PairPlanes& first_b, Planes& second,
                           const PairPlanes& second_b, __m128i low[8]) {
    solve_plane<k>(first, first_b, low[k]);
    solve_plane<k + 4>(second, second_b, low[k + 4]);
}

// Iteration i: prepares pair i + 1, solves planes 0-3 of pair i and 4-7 of
// pair i - 1, and adds the products of pair i - 1.
struct Pipeline {
    const Input& in;
    PairPlanes planes[3];  // pair i in planes[i % 3]
    __m128i low[8];
    __m256i acc[4];
    uint64_t h;

    ZELK_AVX2_INLINE void prepare(size_t i) {
        if (i < in.pairs) to_planes(in.source(i), planes[i % 3], in.store(i));
    }

    ZELK_AVX2_INLINE void first_half(size_t i, Planes& first) {
        prepare(i + 1);
        const PairPlanes& b = planes[i % 3];
        solve_plane<0>(first, b, low[0]);
        solve_plane<1>(first, b, low[1]);
        solve_plane<2>(first, b, low[2]);
        solve_plane<3>(first, b, low[3]);
    }

    ZELK_AVX2_INLINE void both_halves(size_t i, Planes& first, Planes& second) {
        prepare(i + 1);
        const PairPlanes& fb = planes[i % 3];
        const PairPlanes& sb = planes[(i + 2) % 3];
        step<0>(first, fb, second, sb, low);
        step<1>(first, fb, second, sb, low);
        step<2>(first, fb, second, sb, low);
        step<3>(first, fb, second, sb, low);
        finish(i - 1, second);
    }

    ZELK_AVX2_INLINE void second_half(size_t i, Planes& second) {
        const PairPlanes& b = planes[(i + 2) % 3];
        solve_plane<4>(second, b, low[4]);
        solve_plane<5>(second, b, low[5]);
        solve_plane<6>(second, b, low[6]);
        solve_plane<7>(second, b, low[7]);
        finish(i - 1, second);
    }

    ZELK_AVX2_INLINE void finish(size_t j, const Planes& y) {
        const size_t w = in.weight_index(j);
        add_products(in.pair(j), planes[j % 3], y, acc, kWeights.v + 2 * w);
        if (w == kGroupPairs - 1) {
            h = h * kPairPowers.v[j >= in.last_group ? in.last_count : kGroupPairs] + fold(acc);
            for (int t = 0; t < 4; ++t) acc[t] = _mm256_setzero_si256();
        }
    }
};

}  // namespace

// The blocks of a solved input, in memory order: e of each byte from its
// data byte and its bit of m, and the products with the weights, folded into
// h per group.  The first group may be short: it starts as far into the
// weights as it is short (h is 0 until it ends), so the last group ends with
// the input.
__attribute__((target(ZELK_AVX2_TARGET))) uint64_t sum_blocks_avx2(const unsigned char* p, size_t n,
                                                                   const uint64_t* m) noexcept {
    __m256i acc[4];
    for (auto& a : acc) a = _mm256_setzero_si256();
    uint64_t h = 0;
    size_t blk = (kGroup - n % kGroup) % kGroup / kBlock;
    for (size_t at = 0; at < n; at += kBlock, m += 8) {
        __m256i e[4];
        signed_bytes(p + at, _mm256_load_si256(reinterpret_cast<const __m256i*>(m)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(m + 4)), e);
        dot(acc, e, kWeights.v[blk]);
        if (++blk == 2 * kGroupPairs) {
            h = h * kPairPowers.v[kGroupPairs] + fold(acc);
            for (auto& a : acc) a = _mm256_setzero_si256();
            blk = 0;
        }
    }
    return h;
}

__attribute__((target(ZELK_AVX2_TARGET))) uint64_t fnv1a64_avx2(const unsigned char* p, size_t n,
                                                                uint64_t h,
                                                                unsigned char* out) noexcept {
    if (n == 0) return h;
    Input in;
    in.p = p;
    in.out = out;
    in.pairs = (n + kPair - 1) / kPair;
    in.last_group = (in.pairs - 1) / kGroupPairs * kGroupPairs;
    in.last_count = in.pairs - in.last_group;
    const size_t pad = in.pairs * kPair - n;
    std::memset(in.last, 0, kPair);
    std::memcpy(in.last, p + (in.pairs - 1) * kPair, kPair - pad);
    if (out) std::memcpy(out + (in.pairs - 1) * kPair, in.last, kPair - pad);

    Pipeline run{in, {}, {}, {}, h};
    for (int k = 0; k < 8; ++k) run.low[k] = _mm_set1_epi64x(-static_cast<long long>((h >> k) & 1));
    for (int t = 0; t < 4; ++t) run.acc[t] = _mm256_setzero_si256();
    // Pair i's planes of y are in `even` or `odd` after i's parity.
    Planes even, odd;
    run.prepare(0);
    run.first_half(0, even);
    size_t i = 1;
    for (; i + 1 < in.pairs; i += 2) {
        run.both_halves(i, odd, even);
        run.both_halves(i + 1, even, odd);
    }
    if (i < in.pairs) {
        run.both_halves(i, odd, even);
        run.second_half(i + 1, odd);
    } else {
        run.second_half(i, even);
    }
    // The zeros that completed the last pair multiplied h by P^pad; P is
    // invertible, so that is divided out.
    h = run.h;
    if (pad != 0) h *= power(kFnvPrimeInverse, pad);
    return h;
}

}  // namespace zelk::checksum_detail

#endif  // __x86_64__
