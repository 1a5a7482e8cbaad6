// Bytes to bit planes and back with GFNI and VBMI, for the AVX-512 kernels:
// bit j of plane k is bit k of byte j.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zelk::checksum_detail::avx512_transpose {

#define ZELK_TRANSPOSE_INLINE \
    inline __attribute__((always_inline, target("avx512f,avx512bw,avx512vbmi,gfni")))

// vpermb indices: kByteTranspose turns byte 8r + k into byte 8k + r;
// kByteGather turns byte 8(7 - j) + c into byte 8c + j.
struct ByteIndex {
    alignas(64) uint8_t v[64];
};
constexpr ByteIndex make_byte_transpose() {
    ByteIndex t{};
    for (int i = 0; i < 64; ++i) t.v[i] = static_cast<uint8_t>(8 * (i & 7) + (i >> 3));
    return t;
}
constexpr ByteIndex make_byte_gather() {
    ByteIndex t{};
    for (int i = 0; i < 64; ++i) t.v[i] = static_cast<uint8_t>(8 * (7 - (i & 7)) + (i >> 3));
    return t;
}
alignas(64) inline constexpr ByteIndex kByteTranspose = make_byte_transpose();
alignas(64) inline constexpr ByteIndex kByteGather = make_byte_gather();

// As the matrix of GF2P8AFFINEQB, this qword reverses the bits of each byte;
// as the operand, it picks bit i of the matrix bytes into result byte i:
// GF2P8AFFINEQB(pick, A) byte b has bit i from bit b of byte 7 - i of A.
inline constexpr long long kBitPick = 0x8040201008040201LL;

// An 8x8 transposition of qwords: out[k] qword i is in[i] qword k.
ZELK_TRANSPOSE_INLINE void transpose_qwords(const __m512i in[8], __m512i out[8]) {
    __m512i u[8], v[8], w[8];
#pragma GCC unroll 4
    for (int j = 0; j < 8; j += 2) {
        u[j] = _mm512_unpacklo_epi64(in[j], in[j + 1]);
        u[j + 1] = _mm512_unpackhi_epi64(in[j], in[j + 1]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const int j = i + (i & 2);  // 0, 1, 4, 5
        v[j] = _mm512_shuffle_i64x2(u[j], u[j + 2], 0x44);
        v[j + 2] = _mm512_shuffle_i64x2(u[j], u[j + 2], 0xEE);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        w[j] = _mm512_shuffle_i64x2(v[j], v[j + 4], 0x88);
        w[j + 4] = _mm512_shuffle_i64x2(v[j], v[j + 4], 0xDD);
    }
    // The stages leave qword k in register 4 k1 + 2 k2 + k0.
    out[0] = w[0];
    out[1] = w[1];
    out[2] = w[4];
    out[3] = w[5];
    out[4] = w[2];
    out[5] = w[3];
    out[6] = w[6];
    out[7] = w[7];
}

// 512 bytes (8 registers) to 8 bit planes: qword i of plane[k] is plane k of
// the 64 bytes of x[i].
ZELK_TRANSPOSE_INLINE void to_planes(const __m512i x[8], __m512i plane[8]) {
    const __m512i pick = _mm512_set1_epi64(kBitPick);
    const __m512i gather = _mm512_load_si512(kByteTranspose.v);
    __m512i t[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        // With the data as the matrix, byte k of each qword collects bit k of
        // the qword's 8 bytes, the last byte in bit 0; reversing each byte's
        // bits puts byte r in bit r.  Then qword k of t[i] holds plane k of
        // the bytes of x[i].
        const __m512i sliced = _mm512_gf2p8affine_epi64_epi8(pick, x[i], 0);
        const __m512i ordered = _mm512_gf2p8affine_epi64_epi8(sliced, pick, 0);
        t[i] = _mm512_permutexvar_epi8(gather, ordered);
    }
    transpose_qwords(t, plane);
}

// The 8 planes in the qwords of one register (qword k: plane k of 64 bytes)
// back to the 64 bytes, in order.  Qword c first collects byte c of every
// plane, plane 7 first; the transformation then takes bit r of those bytes
// into byte r, plane k's bit in bit k.
ZELK_TRANSPOSE_INLINE __m512i planes_to_bytes(__m512i planes) {
    const __m512i gathered = _mm512_permutexvar_epi8(_mm512_load_si512(kByteGather.v), planes);
    return _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(kBitPick), gathered, 0);
}

#undef ZELK_TRANSPOSE_INLINE

}  // namespace zelk::checksum_detail::avx512_transpose
