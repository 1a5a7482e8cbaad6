// The pause instruction of a busy loop: tells the CPU that this thread only
// waits for a word another one writes (less power, and the sibling
// hyperthread runs faster), and costs a few nanoseconds elsewhere.
#pragma once

namespace zelk {

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace zelk
