// The rounds of a parallel checksum piece with AVX-512 F and BW (any AVX-512
// CPU): one 64-bit element per lane in a 512-bit register.
#include "checksum_parallel.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include "checksum_kernels.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::checksum_detail {

// The instructions used (F and BW, as the target attributes below say), and
// the check that this CPU has them.
bool cpu_runs_avx512_planes() noexcept {
    const CpuFeatureWords& f = cpu_feature_words();
    // Opmasks, the upper halves of ZMM0-15 and ZMM16-31, beside SSE and AVX.
    const bool zmm = (f.saved_state & 0xE6) == 0xE6;
    return zmm && (f.leaf7_ebx & bit_AVX512F) && (f.leaf7_ebx & bit_AVX512BW);
}

namespace planes_avx512 {

#define ZELK_PLANES_INLINE inline __attribute__((always_inline, target("avx512f,avx512bw")))

// VPMOVB2M takes bit 7 of each of 64 bytes; adding the bytes to themselves
// brings the next bit up.
ZELK_PLANES_INLINE void to_planes(const unsigned char* lane0, size_t lane_bytes, uint64_t* b,
                                  size_t words) {
    for (size_t i = 0; i < words; ++i) {
#pragma GCC unroll 8
        for (size_t v = 0; v < 8; ++v) {
            __m512i x = _mm512_loadu_si512(lane0 + v * lane_bytes + 64 * i);
#pragma GCC unroll 8
            for (int k = 7; k >= 0; --k) {
                b[(k * words + i) * 8 + v] = _cvtmask64_u64(_mm512_movepi8_mask(x));
                x = _mm512_add_epi8(x, x);
            }
        }
    }
}

}  // namespace planes_avx512
}  // namespace zelk::checksum_detail

#define ZELK_PLANES_NS planes_avx512
#define ZELK_PLANES_NS_SOLVE solve_planes_avx512
#define ZELK_PLANES_TARGET __attribute__((target("avx512f,avx512bw")))
#include "checksum_planes.inc"

#endif  // __x86_64__
