// Internal to the checksum: what the parallel evaluation takes from the one
// table of paths (dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/parallel.hpp"

namespace zelk::checksum_detail {

// Solves a piece's bit planes (as solve_planes_portable).
using PlaneSolver = uint8_t (*)(const unsigned char*, size_t, uint64_t*, const PieceRounds&,
                                uint8_t*);
// The sum of a solved piece (as planes_sum_avx512).
using PlaneSummer = uint64_t (*)(const unsigned char*, size_t, uint64_t*, const uint8_t*);

struct PlaneKernels {
    PlaneSolver solve;
    PlaneSummer sum;  // null: each piece is hashed again from its entering low byte
};

// fastest: those of the active path (or, where this CPU lacks them, of the
// next path down the table that has them); avx512bw, avx2: those of that
// path, or of the next path down that this CPU runs them for; portable: the
// portable rounds.
PlaneKernels plane_kernels(PlanesKernel kernel) noexcept;

}  // namespace zelk::checksum_detail
