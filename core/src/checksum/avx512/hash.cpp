// The checksum with AVX-512, 512 bytes at a time, bit-identical to the plain
// loop.
//
// Why the serial chain can be cut.  Write l for the low byte of h.  XOR with a
// byte b changes only the low byte, so h ^ b = h + e with
//     e = (l ^ b) - l = b - 2m,   m = b & l,
// a small signed number.  Hence h_{j+1} = (h_j + e_j) P and
//     h_n = h_0 P^n + sum_j e_j P^(n-j)   (mod 2^64):
// once every low byte l_j is known, the checksum is a dot product of small
// numbers with fixed powers of P.
//
// The low bytes run on their own: l_{j+1} = 179 (l_j ^ b_j) mod 256, since
// P mod 256 = 179.  Let y_j = l_j ^ b_j.  179 is odd, so bit k of 179 y is
// y_k ^ F_k(y), where F_k is what the lower bits of y bring into column k
// (with 179 y = 3y + (3y << 4) + (y << 7), F_k collects those shifted bits and
// the carries of the two additions).  Therefore
//     y_{j,k} = y_{j-1,k} ^ F_k(y_{j-1}) ^ b_{j,k}:
// along the bytes, bit k of y is a prefix XOR of terms that depend only on the
// lower bits.  With the bytes cut into bit planes (plane k holds bit k of
// every byte), the planes are solved from k = 0 up, one prefix XOR each, and a
// carry-less multiplication by all-ones is a prefix XOR of 64 bits.
//
// Per block of 512 bytes: the bytes become 8 planes (bit j of plane k is bit k
// of byte j, by GF2P8AFFINEQB and byte shuffles); the planes of y are solved;
// the planes of m = b & ~y go back to bytes; and the bytes b and m are
// multiplied by balanced base-256 digits of their weights P^(n-j) and
// -2 P^(n-j), which VPDPBUSD sums four at a time.  Blocks go in pairs; the
// 8-bit state passes from block to block, and the sums of a pair are folded
// into h: h = h P^1024 + sum.
#include "checksum/kernels.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "checksum/avx512/lanes.hpp"
#include "checksum/avx512/transpose.hpp"

// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() (a variable
// initialised from itself) as the unused merge source, which
// -Wmaybe-uninitialized reports as a read of an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::checksum_detail {

// The instructions used, and the check that this CPU has them: F and BW
// throughout, VBMI for VPERMB, GFNI for the bit transpositions, VPCLMULQDQ
// for the prefix XORs and VNNI for the dot products.
#define ZELK_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,avx512vnni,gfni,vpclmulqdq"
#define ZELK_AVX512_INLINE inline __attribute__((always_inline, target(ZELK_AVX512_TARGET)))

bool cpu_runs_avx512_kernel() noexcept {
    const CpuFeatureWords& f = cpu_feature_words();
    // Opmasks, the upper halves of ZMM0-15 and ZMM16-31, beside SSE and AVX.
    const bool zmm = (f.saved_state & 0xE6) == 0xE6;
    return zmm && (f.leaf7_ebx & bit_AVX512F) && (f.leaf7_ebx & bit_AVX512BW) &&
           (f.leaf7_ecx & bit_AVX512VBMI) && (f.leaf7_ecx & bit_GFNI) &&
           (f.leaf7_ecx & bit_VPCLMULQDQ) && (f.leaf7_ecx & bit_AVX512VNNI);
}

namespace {

using avx512_transpose::kBitPick;
using avx512_transpose::to_planes;

constexpr size_t kBlock = 512;
// Two blocks are solved side by side (see step), and their dot products are
// summed in 32-bit lanes before they are folded into h once per pair.  Each
// lane adds 128 products of at most 255 * 128 per pair: no overflow, and the
// lane sums stay exact in 32 bits.
constexpr size_t kPair = 2 * kBlock;

// Where the back transposition (from_planes) leaves the byte of each offset
// of a block: register `reg`, byte `pos` holds the byte at the offset returned.
// The interleaving stages there move the bits of the offset around.
constexpr size_t back_transposed_offset(size_t reg, size_t pos) {
    const size_t chunk = 4 * (pos >> 5) + 2 * ((pos >> 4) & 1) + (reg & 1);
    const size_t group = 4 * ((reg >> 1) & 1) + 2 * ((reg >> 2) & 1) + ((pos >> 3) & 1);
    return 64 * chunk + 8 * group + (pos & 7);
}

// The weights of a pair, as balanced base-256 digits.  The data bytes, in
// memory order, weigh P^(kPair - j) for offset j in the pair.  The m bytes,
// in from_planes order, weigh -2 P^(kPair - j) but are counted with the next
// pair (they are ready only when their planes are solved), so their weights
// carry one more factor P^kPair.
struct Weights {
    int8_t data[2][8][8][64];  // [block][register][digit][byte]
    int8_t mask[2][8][8][64];
};

constexpr Weights make_weights() {
    Weights w{};
    for (size_t blk = 0; blk < 2; ++blk) {
        for (size_t reg = 0; reg < 8; ++reg) {
            for (size_t pos = 0; pos < 64; ++pos) {
                const size_t j = kBlock * blk + 64 * reg + pos;
                const size_t jm = kBlock * blk + back_transposed_offset(reg, pos);
                const uint64_t wd = power(kFnvPrime, kPair - j);
                const uint64_t wm = 0 - 2 * power(kFnvPrime, 2 * kPair - jm);
                for (int t = 0; t < 8; ++t) {
                    w.data[blk][reg][t][pos] = static_cast<int8_t>(balanced_digit(wd, t, 8));
                    w.mask[blk][reg][t][pos] = static_cast<int8_t>(balanced_digit(wm, t, 8));
                }
            }
        }
    }
    return w;
}
alignas(64) constexpr Weights kWeights = make_weights();

constexpr uint64_t kPairPower = power(kFnvPrime, kPair);

// Bit i of entry c is the XOR of bits 0..i of c: the prefix XOR across the 8
// qwords of a plane, from their parities.
struct PrefixTable {
    int8_t v[256];
};
constexpr PrefixTable make_prefix_table() {
    PrefixTable t{};
    for (int c = 0; c < 256; ++c) {
        int x = c;
        for (int s = 1; s < 8; s <<= 1) x ^= x << s;
        t.v[c] = static_cast<int8_t>(static_cast<uint8_t>(x));
    }
    return t;
}
constexpr PrefixTable kPrefix = make_prefix_table();

ZELK_AVX512_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
ZELK_AVX512_INLINE __m512i majority(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi64(a, b, c, 0xE8);
}

// 8 bit planes back to 512 bytes, in the order back_transposed_offset
// describes (the weights follow that order, so any fixed order will do).
// Three interleaving stages (bytes, words, dwords) bring the 8 plane bytes of
// each group of 8 positions into one qword, plane 7 first; the affine
// transformation then transposes each qword's 8x8 bits.
ZELK_AVX512_INLINE void from_planes(const __m512i plane[8], __m512i x[8]) {
    const __m512i pick = _mm512_set1_epi64(kBitPick);
    __m512i s1[8], s2[8], s3[8];
#pragma GCC unroll 4
    for (int j = 0; j < 8; j += 2) {
        s1[j] = _mm512_unpacklo_epi8(plane[7 - j], plane[6 - j]);
        s1[j + 1] = _mm512_unpackhi_epi8(plane[7 - j], plane[6 - j]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const int j = i + (i & 2);  // 0, 1, 4, 5
        s2[j] = _mm512_unpacklo_epi16(s1[j], s1[j + 2]);
        s2[j + 2] = _mm512_unpackhi_epi16(s1[j], s1[j + 2]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        s3[j] = _mm512_unpacklo_epi32(s2[j], s2[j + 4]);
        s3[j + 4] = _mm512_unpackhi_epi32(s2[j], s2[j + 4]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = _mm512_gf2p8affine_epi64_epi8(pick, s3[j], 0);
}

// The planes of one block while they are solved.  F_k is built from the
// planes of y below k (see the top of the file): c are the carries of
// 3y = y + (y << 1), x the bits of 3y, d the carries of 3y + (3y << 4), and
// bit 7 also receives y_0 from y << 7.
struct Planes {
    __m512i b[8], y[8];
    __m512i c2, c3, c4, c5, c6, d5, d6, x1, x2;
};

template <int k>
ZELK_AVX512_INLINE __m512i carry_into(Planes& p) {
    const __m512i* y = p.y;
    if constexpr (k == 0) {
        return _mm512_setzero_si512();
    } else if constexpr (k == 1) {
        return y[0];
    } else if constexpr (k == 2) {
        p.c2 = _mm512_and_si512(y[1], y[0]);
        return _mm512_andnot_si512(y[0], y[1]);
    } else if constexpr (k == 3) {
        p.c3 = majority(y[2], y[1], p.c2);
        return _mm512_xor_si512(y[2], p.c3);
    } else if constexpr (k == 4) {
        p.c4 = majority(y[3], y[2], p.c3);
        return xor3(y[3], p.c4, y[0]);
    } else if constexpr (k == 5) {
        p.x1 = _mm512_xor_si512(y[1], y[0]);
        p.d5 = _mm512_and_si512(xor3(y[4], y[3], p.c4), y[0]);
        p.c5 = majority(y[4], y[3], p.c4);
        return _mm512_xor_si512(xor3(y[4], p.c5, p.x1), p.d5);
    } else if constexpr (k == 6) {
        p.x2 = xor3(y[2], y[1], p.c2);
        p.d6 = majority(xor3(y[5], y[4], p.c5), p.x1, p.d5);
        p.c6 = majority(y[5], y[4], p.c5);
        return _mm512_xor_si512(xor3(y[5], p.c6, p.x2), p.d6);
    } else {
        const __m512i x3 = xor3(y[3], y[2], p.c3);
        const __m512i d7 = majority(xor3(y[6], y[5], p.c6), p.x2, p.d6);
        const __m512i c7 = majority(y[6], y[5], p.c6);
        return xor3(xor3(y[6], c7, x3), d7, y[0]);
    }
}

// Solves plane k of y.  Along the block, y_k is the prefix XOR of
// g = B_k ^ (F_k one byte later), started from bit k of the low byte entering
// the block (`low`, 0 or -1, which it advances to the low byte leaving it).
//
// The prefix XOR inside each qword is a carry-less product with all-ones.
// What crosses from one qword to the next is one bit: its parity, and bit 63
// of F, which belongs to the next qword's first byte but is dropped by the
// shift; both are the top bit of (prefix ^ F).  A qword is inverted when these
// bits of the qwords before it and the entering bit XOR to one: a prefix XOR
// of 8 bits, from a table.
template <int k>
ZELK_AVX512_INLINE void solve_plane(Planes& p, int32_t& low) {
    const __m512i ones = _mm512_set1_epi64(-1);
    const __m512i f = carry_into<k>(p);
    const __m512i g = k == 0 ? p.b[0] : _mm512_xor_si512(p.b[k], _mm512_slli_epi64(f, 1));
    const __m512i even = _mm512_clmulepi64_epi128(g, ones, 0x00);
    const __m512i odd = _mm512_clmulepi64_epi128(g, ones, 0x01);
    const __m512i within = _mm512_unpacklo_epi64(even, odd);
    const __m512i top = k == 0 ? within : _mm512_xor_si512(within, f);
    const unsigned parity = _mm512_test_epi64_mask(top, _mm512_set1_epi64(INT64_MIN));
    const int32_t prefix = kPrefix.v[parity];
    const unsigned flip = static_cast<unsigned>(prefix ^ low) ^ parity;
    low ^= prefix >> 7;
    p.y[k] = _mm512_mask_xor_epi64(within, static_cast<__mmask8>(flip), within, ones);
}

// The planes of m = b & ~y, back in bytes (back_transposed_offset order).
ZELK_AVX512_INLINE void mask_bytes(const Planes& p, __m512i m[8]) {
    __m512i mp[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) mp[k] = _mm512_andnot_si512(p.y[k], p.b[k]);
    from_planes(mp, m);
}

// sum_t 2^(8t) * (sum of the lanes of acc[t]) mod 2^64.  The lane sums are
// exact in 32 bits (see kPair); digits 4..7 are scaled by 2^32 or more, so
// only their sums mod 2^32 matter and they are combined first.
ZELK_AVX512_INLINE uint64_t fold(const __m512i acc[8]) {
    __m512i high = _mm512_add_epi32(acc[4], _mm512_slli_epi32(acc[5], 8));
    high = _mm512_add_epi32(high, _mm512_slli_epi32(acc[6], 16));
    high = _mm512_add_epi32(high, _mm512_slli_epi32(acc[7], 24));
    uint64_t r = uint64_t{lane_sum_mod32(high)} << 32;
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) r += static_cast<uint64_t>(lane_sum_signed(acc[t])) << (8 * t);
    return r;
}

// acc[t] += the bytes of v times digit t of their weights w[t], four products
// to a lane.
ZELK_AVX512_INLINE void dot(__m512i acc[8], __m512i v, const int8_t (*w)[64]) {
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) acc[t] = _mm512_dpbusd_epi32(acc[t], v, _mm512_load_si512(w[t]));
}

// The block at offset `at` of p[0, n); past the end, bytes read as zero and
// touch no memory.  Zero bytes have e = 0, so they add nothing to the sums.
// With `out`, the bytes loaded are stored at the same offset of out, and
// nothing past out + n is written: the hash is of exactly what was stored.
ZELK_AVX512_INLINE void load_block(const unsigned char* p, size_t n, size_t at, __m512i x[8],
                                   unsigned char* out) {
    if (n >= at + kBlock) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            x[i] = _mm512_loadu_si512(p + at + 64 * i);
            if (out) _mm512_storeu_si512(out + at + 64 * i, x[i]);
        }
        return;
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const size_t start = at + 64 * size_t(i);
        const size_t valid = n > start ? n - start : 0;
        const __mmask64 mask = valid >= 64 ? ~__mmask64{0} : (__mmask64{1} << valid) - 1;
        x[i] = valid == 0 ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi8(mask, p + start);
        if (out && valid != 0) _mm512_mask_storeu_epi8(out + start, mask, x[i]);
    }
}

// The work on a pair of blocks a, b is interleaved plane by plane.  Plane k
// of b needs only plane k of a (its incoming bit), so the two chains of eight
// dependent planes run side by side; and between the planes come an eighth of
// the dot products (register k of the data of this pair and of the m bytes of
// the pair before), which depend on no plane and fill the time planes wait.
struct Pair {
    __m512i xa[8], xb[8];          // this pair's bytes
    __m512i late_a[8], late_b[8];  // m bytes of the previous pair
    Planes a, b;
};

template <int k>
ZELK_AVX512_INLINE void step(Pair& q, int32_t low[8], __m512i acc[8]) {
    solve_plane<k>(q.a, low[k]);
    solve_plane<k>(q.b, low[k]);
    dot(acc, q.xa[k], kWeights.data[0][k]);
    dot(acc, q.xb[k], kWeights.data[1][k]);
    dot(acc, q.late_a[k], kWeights.mask[0][k]);
    dot(acc, q.late_b[k], kWeights.mask[1][k]);
}

}  // namespace

__attribute__((target(ZELK_AVX512_TARGET))) uint64_t fnv1a64_avx512(const unsigned char* p,
                                                                    size_t n, uint64_t h,
                                                                    unsigned char* out) noexcept {
    if (n == 0) return h;
    int32_t low[8];
    for (int k = 0; k < 8; ++k) low[k] = -static_cast<int32_t>((h >> k) & 1);
    Pair q;
    for (int i = 0; i < 8; ++i) {
        q.late_a[i] = _mm512_setzero_si512();
        q.late_b[i] = _mm512_setzero_si512();
    }
    // After each pair, h is the state after it less the sum of its m bytes,
    // which are counted with the next pair.
    for (size_t at = 0; at < n; at += kPair) {
        load_block(p, n, at, q.xa, out);
        load_block(p, n, at + kBlock, q.xb, out);
        to_planes(q.xa, q.a.b);
        to_planes(q.xb, q.b.b);
        __m512i acc[8];
        for (int t = 0; t < 8; ++t) acc[t] = _mm512_setzero_si512();
        step<0>(q, low, acc);
        step<1>(q, low, acc);
        step<2>(q, low, acc);
        step<3>(q, low, acc);
        step<4>(q, low, acc);
        step<5>(q, low, acc);
        step<6>(q, low, acc);
        step<7>(q, low, acc);
        mask_bytes(q.a, q.late_a);
        mask_bytes(q.b, q.late_b);
        h = h * kPairPower + fold(acc);
    }
    // The last m bytes are counted with a pair of zero bytes, which, like the
    // zeros that complete a partial last pair, only multiplied h by powers of
    // P; P is invertible, so they are divided out.
    __m512i acc[8];
    for (int t = 0; t < 8; ++t) acc[t] = _mm512_setzero_si512();
    for (int i = 0; i < 8; ++i) {
        dot(acc, q.late_a[i], kWeights.mask[0][i]);
        dot(acc, q.late_b[i], kWeights.mask[1][i]);
    }
    h = h * kPairPower + fold(acc);
    const size_t zeros = (n + kPair - 1) / kPair * kPair - n + kPair;
    return h * power(kFnvPrimeInverse, zeros);
}

}  // namespace zelk::checksum_detail

#endif  // __x86_64__
