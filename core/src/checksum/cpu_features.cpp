#include "checksum/cpu_features.hpp"

#if defined(__x86_64__)
#include <cpuid.h>

namespace zelk::checksum_detail {
namespace {

// The register state the OS saves on a context switch (XCR0).
uint64_t saved_state() noexcept {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return uint64_t{edx} << 32 | eax;
}

CpuFeatureWords detect() noexcept {
    CpuFeatureWords f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // XGETBV exists only with OSXSAVE, and without AVX nothing here runs.
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return f;
    f.leaf1_ecx = ecx;
    f.saved_state = saved_state();
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    f.leaf7_ebx = ebx;
    f.leaf7_ecx = ecx;
    return f;
}

}  // namespace

const CpuFeatureWords& cpu_feature_words() noexcept {
    static const CpuFeatureWords f = detect();
    return f;
}

}  // namespace zelk::checksum_detail
#endif
