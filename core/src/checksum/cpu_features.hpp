// What the CPU says of itself, for choosing the checksum's kernels.
#pragma once

#include <cstdint>

namespace zelk::checksum_detail {

#if defined(__x86_64__)
// CPUID leaf 1 ECX, leaf 7 EBX and ECX, and the register state the OS saves
// (XCR0), read once.  All zero unless the CPU has AVX and the OS enables
// XSAVE, so that no kernel is chosen then.
struct CpuFeatureWords {
    uint32_t leaf1_ecx = 0;
    uint32_t leaf7_ebx = 0;
    uint32_t leaf7_ecx = 0;
    uint64_t saved_state = 0;
};
const CpuFeatureWords& cpu_feature_words() noexcept;
#endif

}  // namespace zelk::checksum_detail
