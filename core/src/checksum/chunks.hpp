// Internal to the checksum: a one-thread kernel made of the rounds and the
// sum of the parallel evaluation (see parallel.hpp).  The input goes
// in chunks of kChunk bytes, each solved by the calling thread alone, a
// chunk's entering low byte being that of h; its 8 lanes are 8 independent
// chains, which is what makes it fast.
#pragma once

#include <algorithm>
#include <cstring>

#include "checksum/kernels.hpp"
#include "checksum/parallel.hpp"

#if defined(__x86_64__)

namespace zelk::checksum_detail {

inline constexpr size_t kChunk = 4096;
inline constexpr uint64_t kChunkPower = power(kFnvPrime, kChunk);

// The rounds of a chunk that has no other piece to wait for: the bit that
// enters round k is bit k of the chunk's entering low byte.
struct LocalRounds {
    uint8_t low;
};

inline unsigned local_exchange(void* ctx, int k, unsigned) {
    return (static_cast<const LocalRounds*>(ctx)->low >> k) & 1;
}

using PieceSolver = uint8_t (*)(const unsigned char*, size_t, uint64_t*, const PieceRounds&,
                                uint8_t*);
using PieceSummer = uint64_t (*)(const unsigned char*, size_t, uint64_t*, const uint8_t*);

// fnv1a64 (with `out`, fnv1a64_copy) through `solve` and `sum`.  With
// `prefetch`, the next chunk is asked for before one is solved, where the
// hardware prefetcher follows 8 lanes less well than one stream.
template <PieceSolver solve, PieceSummer sum, bool prefetch>
uint64_t hash_in_chunks(const unsigned char* p, size_t n, uint64_t h, unsigned char* out) noexcept {
    alignas(64) uint64_t scratch[planes_scratch_words(kChunk)];
    size_t at = 0;
    while (n - at >= kPieceQuantum) {
        const size_t c = std::min(kChunk, (n - at) / kPieceQuantum * kPieceQuantum);
        const unsigned char* src = p + at;
        if (out != nullptr) {
            // Copying: the chunk is hashed as it was stored.
            std::memcpy(out + at, src, c);
            src = out + at;
        }
        if constexpr (prefetch) {
            for (size_t line = at + c; line < std::min(n, at + c + kChunk); line += 64) {
                __builtin_prefetch(p + line, 0, 3);
            }
        }
        LocalRounds rounds{static_cast<uint8_t>(h)};
        uint8_t lane_start[8];
        solve(src, c, scratch, PieceRounds{&rounds, local_exchange}, lane_start);
        h = h * (c == kChunk ? kChunkPower : power(kFnvPrime, c)) +
            sum(src, c, scratch, lane_start);
        at += c;
    }
    // Under a quantum left: the AVX2 kernel, or the plain loop where it is
    // faster.
    const size_t rest = n - at;
    unsigned char* rest_out = out != nullptr ? out + at : nullptr;
    if (rest >= kAvx2Threshold) return fnv1a64_avx2(p + at, rest, h, rest_out);
    return rest_out != nullptr ? fnv1a64_copy_plain(rest_out, p + at, rest, h)
                               : fnv1a64_plain(p + at, rest, h);
}

}  // namespace zelk::checksum_detail

#endif  // __x86_64__
