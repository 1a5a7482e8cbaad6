// Internal to the checksum: its exact evaluation on several threads.
//
// The input is cut into pieces of equal size (a multiple of 512 bytes; the
// last piece takes the rest), which the threads take in order as they come
// free.  The checksum of a piece from a state with the right low byte gives
// the right result after a correction of its high bits (see
// avx512/hash.cpp for why):
//     fnv1a64(piece, H) = fnv1a64(piece, H mod 256) + (H - H mod 256) P^size,
// so what a thread must learn before it hashes a piece is only the low byte
// entering it.  The low bytes are found plane by plane in eight rounds: in
// round k every thread solves bit plane k of y over its piece as if bit k
// entered as 0 (the planes below are known by then), publishes the piece's
// parity, and takes the XOR of the parities of the pieces before it as the
// bit that really entered, which inverts its plane.  After round 7 the low
// byte before every byte of the piece is known, so its part of the checksum,
// sum_j e_j P^(size - j), is a dot product that the thread computes from the
// planes it already has (planes_sum_avx512, planes_sum_avx2); the caller
// chains the results.  Without such a sum (CPUs without AVX2, or the portable
// rounds), the pieces are hashed again with the one-thread kernel from their
// entering low byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zelk_core/checksum.hpp>

namespace zelk::checksum_detail {

// Pieces are a whole number of this many bytes: 8 lanes of 64-byte blocks.
inline constexpr size_t kPieceQuantum = 512;
// uint64_t words of scratch a piece of `size` bytes needs (3 per 8 bytes).
inline constexpr size_t planes_scratch_words(size_t size) { return 24 * size / 64; }

// How a piece takes part in the rounds: exchange(ctx, k, parity) publishes
// the piece's parity of round k (1: bit k leaves inverted from how it
// entered) and returns the bit k that enters the piece.
struct PieceRounds {
    void* ctx;
    unsigned (*exchange)(void* ctx, int k, unsigned parity);
};

// Solves the low bytes of a piece (size a nonzero multiple of kPieceQuantum;
// scratch 64-byte aligned, planes_scratch_words(size) long) and returns the
// low byte that enters it, as learnt in the rounds.  With lane_start not
// null, also stores there the low byte entering each of the piece's 8 lanes
// (for planes_sum).
uint8_t solve_planes_portable(const unsigned char* piece, size_t size, uint64_t* scratch,
                              const PieceRounds& rounds, uint8_t lane_start[8] = nullptr);
#if defined(__x86_64__)
// The same with AVX2, and its sum (as planes_sum_avx512 below).
bool cpu_runs_avx2_planes() noexcept;
uint8_t solve_planes_avx2(const unsigned char* piece, size_t size, uint64_t* scratch,
                          const PieceRounds& rounds, uint8_t lane_start[8] = nullptr);
uint64_t planes_sum_avx2(const unsigned char* piece, size_t size, uint64_t* scratch,
                         const uint8_t lane_start[8]);
// With AVX-512 F and BW.
bool cpu_runs_avx512_planes() noexcept;
uint8_t solve_planes_avx512(const unsigned char* piece, size_t size, uint64_t* scratch,
                            const PieceRounds& rounds, uint8_t lane_start[8] = nullptr);
// After solve_planes_avx512 on the same piece and scratch (the scratch is
// spent): sum_j e_j P^(size - j) over the piece, the part of its checksum that
// does not depend on the high bits of the entering state, so that
//     fnv1a64(piece, size, H) = H P^size + planes_sum(...)
// for every H with the low byte the rounds found.
uint64_t planes_sum_avx512(const unsigned char* piece, size_t size, uint64_t* scratch,
                           const uint8_t lane_start[8]);
// The same with the instructions of the one-thread AVX-512 kernel (GFNI and
// VBMI for the transpositions, VPCLMULQDQ for the prefix XORs, VNNI for the
// products).
bool cpu_runs_avx512_gfni_planes() noexcept;
uint8_t solve_planes_avx512_gfni(const unsigned char* piece, size_t size, uint64_t* scratch,
                                 const PieceRounds& rounds, uint8_t lane_start[8] = nullptr);
uint64_t planes_sum_avx512_gfni(const unsigned char* piece, size_t size, uint64_t* scratch,
                                const uint8_t lane_start[8]);
#endif

// The code that solves and sums the pieces: the fastest this CPU has
// (AVX-512 with GFNI, else with F and BW alone, else AVX2 with its sum, else
// portable rounds and the pieces hashed again), or one of the others, for
// the tests.
enum class PlanesKernel { fastest, avx512bw, avx2, portable };
// Whether this CPU runs it (the fastest and the portable code always).
bool planes_kernel_available(PlanesKernel kernel) noexcept;

// How one parallel evaluation is cut: the threads it asks of the pool, the
// piece size, and the code of the rounds.
struct ParallelPlan {
    unsigned threads;
    size_t piece;
    PlanesKernel kernel = PlanesKernel::fastest;
};

// The plan fnv1a64 uses for `size` bytes on `threads` threads.
ParallelPlan default_plan(size_t size, unsigned threads) noexcept;

// fnv1a64(data, size, state), evaluated as `plan` says; on the calling
// thread alone when the pool cannot run it (busy, stopped, no threads).
// With `copy_to` not null (not overlapping data), it is fnv1a64_copy: each
// thread copies its pieces there first and hashes the copy.
uint64_t fnv1a64_parallel(const void* data, size_t size, uint64_t state, const ParallelPlan& plan,
                          void* copy_to = nullptr) noexcept;

// The one-thread checksum and copy (fnv1a64 and fnv1a64_copy without the
// parallel evaluation).
uint64_t fnv1a64_one_thread(const void* data, size_t size, uint64_t state) noexcept;
uint64_t fnv1a64_copy_one_thread(void* dst, const void* src, size_t size, uint64_t state) noexcept;

}  // namespace zelk::checksum_detail
