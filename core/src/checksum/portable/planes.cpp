// The rounds of a parallel checksum piece in portable C++ (the compiler's
// generic vectors), for CPUs without the AVX-512 version.
#include <cstring>

#include "checksum/parallel.hpp"

// The generic vectors are passed only to inlined functions, so the ABI of a
// 512-bit argument without AVX-512 never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelk::checksum_detail {
namespace planes_portable {

#define ZELK_PLANES_INLINE inline __attribute__((always_inline))

// Bit k of each of the 8 bytes of `word`, byte j to bit j: the multiplication
// moves bit 8j to bit 56 + j and nothing else into the top byte.
ZELK_PLANES_INLINE uint64_t gather_bits(uint64_t word, int k) {
    return (((word >> k) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56;
}

ZELK_PLANES_INLINE void to_planes(const unsigned char* lane0, size_t lane_bytes, uint64_t* b,
                                  size_t words) {
    for (size_t v = 0; v < 8; ++v) {
        for (size_t i = 0; i < words; ++i) {
            const unsigned char* block = lane0 + v * lane_bytes + 64 * i;
            uint64_t plane[8] = {};
            for (int q = 0; q < 8; ++q) {
                uint64_t word;
                std::memcpy(&word, block + 8 * q, 8);
                for (int k = 0; k < 8; ++k) plane[k] |= gather_bits(word, k) << (8 * q);
            }
            for (int k = 0; k < 8; ++k) b[(k * words + i) * 8 + v] = plane[k];
        }
    }
}

}  // namespace planes_portable
}  // namespace zelk::checksum_detail

#define ZELK_PLANES_NS planes_portable
#define ZELK_PLANES_NS_SOLVE solve_planes_portable
#define ZELK_PLANES_TARGET
#include "checksum/planes.inc"
