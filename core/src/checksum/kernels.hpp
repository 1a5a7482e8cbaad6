// Internal to the checksum: the arithmetic the fast kernels share, and the
// kernels themselves.  dispatch.cpp chooses one of them for this CPU.
//
// Every kernel returns exactly fnv1a64_plain(p, n, h), for any n (0 included)
// and any h; only the speed differs.  Each kernel also copies when given a
// destination `out` (not overlapping p): it stores the bytes as it loads
// them, and hashes what it stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zelk_core/checksum.hpp>

#include "checksum/cpu_features.hpp"

namespace zelk::checksum_detail {

// base^e mod 2^64.
constexpr uint64_t power(uint64_t base, uint64_t e) {
    uint64_t r = 1;
    for (; e != 0; e >>= 1, base *= base) {
        if (e & 1) r *= base;
    }
    return r;
}

// The prime is odd, so it is invertible mod 2^64.  Newton's step x(2 - px)
// doubles the number of correct low bits; p is its own inverse mod 8, so five
// steps reach 96 bits.
constexpr uint64_t inverse(uint64_t p) {
    uint64_t x = p;
    for (int i = 0; i < 5; ++i) x *= 2 - p * x;
    return x;
}
inline constexpr uint64_t kFnvPrimeInverse = inverse(kFnvPrime);
static_assert(kFnvPrime * kFnvPrimeInverse == 1);

// Digit t of w in balanced base 2^bits: w = sum_t digit(w, t) 2^(bits t)
// (mod 2^64) with every digit in -2^(bits-1) .. 2^(bits-1) - 1, so that a
// weight fits the signed bytes (or words) that the dot-product instructions
// multiply.
constexpr int32_t balanced_digit(uint64_t w, int t, int bits) {
    const int64_t base = int64_t{1} << bits;
    int64_t d = 0;
    for (int i = 0; i <= t; ++i) {
        d = static_cast<int64_t>(w & static_cast<uint64_t>(base - 1));
        if (d >= base / 2) d -= base;
        w = (w - static_cast<uint64_t>(d)) >> bits;
    }
    return static_cast<int32_t>(d);
}

#if defined(__x86_64__)
// Whether the CPU has the instructions of a kernel and the OS saves the
// registers it uses; each kernel's file checks for the list its target
// attribute names.
bool cpu_runs_avx2_kernel() noexcept;
bool cpu_runs_avx512_kernel() noexcept;
bool cpu_runs_avx512bw_kernel() noexcept;
bool cpu_runs_avx2x8_kernel() noexcept;

// Below this many bytes the plain loop beats the AVX2 kernel.
inline constexpr size_t kAvx2Threshold = 160;

// With `out` null they only hash.
uint64_t fnv1a64_avx2(const unsigned char* p, size_t n, uint64_t h,
                      unsigned char* out = nullptr) noexcept;
// sum_j e_j P^(n - j) over p[0, n) (n a multiple of 64), the part of the
// checksum that the entering state does not bring, from the planes of m
// (bit j of word k: bit k of m at byte j) of each 64-byte block, 8 words per
// block in memory order, 32-byte aligned.
uint64_t sum_blocks_avx2(const unsigned char* p, size_t n, const uint64_t* m) noexcept;
uint64_t fnv1a64_avx512(const unsigned char* p, size_t n, uint64_t h,
                        unsigned char* out = nullptr) noexcept;
uint64_t fnv1a64_avx2x8(const unsigned char* p, size_t n, uint64_t h,
                        unsigned char* out = nullptr) noexcept;
uint64_t fnv1a64_avx512bw(const unsigned char* p, size_t n, uint64_t h,
                          unsigned char* out = nullptr) noexcept;
#endif

}  // namespace zelk::checksum_detail
