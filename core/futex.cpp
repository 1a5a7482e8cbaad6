/*
 * Turns the raw futex system call into one timed sleep and two wake-ups. A sleep passes its group
 * as the bitset, and a group wake reaches only sleepers whose bitset shares a bit with it.
 */
#include "futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace zelk {

namespace {
long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout,
           uint32_t bitset) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    return ::syscall(SYS_futex, const_cast<uint32_t*>(word), op, value, timeout, nullptr, bitset);
}
}  // namespace

FutexEnd futex_sleep(const uint32_t* word, uint32_t expected, uint64_t timeout_ns,
                     FutexGroup group) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    // The cap keeps the sum below from wrapping: a timeout of UINT64_MAX would otherwise become a
    // deadline about now.
    constexpr uint64_t kYear = 365ull * 24 * 3600 * 1'000'000'000ull;  // beyond any wait
    const uint64_t ns =
        static_cast<uint64_t>(at.tv_nsec) + (timeout_ns < kYear ? timeout_ns : kYear);
    // Carries whole seconds, since the kernel refuses tv_nsec of a second or more: 900,000,000 +
    // 200,000,000 adds 1 s and leaves 100,000,000 ns.
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000u);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    if (futex(word, FUTEX_WAIT_BITSET, expected, &at, static_cast<uint32_t>(group)) == 0) {
        return FutexEnd::woken;
    }
    switch (errno) {
        case EAGAIN: return FutexEnd::differs;
        case ETIMEDOUT: return FutexEnd::timeout;
        default: return FutexEnd::other;
    }
}

// FUTEX_WAKE ignores the bitset argument, so the 0 here still matches every group.
void futex_wake_all(const uint32_t* word) noexcept { futex(word, FUTEX_WAKE, INT_MAX, nullptr, 0); }

void futex_wake_group(const uint32_t* word, FutexGroup group) noexcept {
    futex(word, FUTEX_WAKE_BITSET, INT_MAX, nullptr, static_cast<uint32_t>(group));
}

}  // namespace zelk
