#include "os/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace zelk {

namespace {
long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout,
           uint32_t bits = 0) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    return ::syscall(SYS_futex, const_cast<uint32_t*>(word), op, value, timeout, nullptr, bits);
}
}  // namespace

bool futex_wait(const uint32_t* word, uint32_t expected, uint64_t timeout_ns) noexcept {
    // FUTEX_WAIT takes a relative timeout on the monotonic clock.
    const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000u),
                           static_cast<long>(timeout_ns % 1'000'000'000u)};
    return futex(word, FUTEX_WAIT, expected, &timeout) == 0;
}

void futex_wake_all(const uint32_t* word) noexcept { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

bool futex_wait_bits(const uint32_t* word, uint32_t expected, uint32_t bits,
                     uint64_t timeout_ns) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute timeout on the monotonic clock.
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const uint64_t capped = timeout_ns > (uint64_t{1} << 62) ? uint64_t{1} << 62 : timeout_ns;
    const uint64_t ns = uint64_t(end.tv_nsec) + capped % 1'000'000'000u;
    end.tv_sec += static_cast<time_t>(capped / 1'000'000'000u + ns / 1'000'000'000u);
    end.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    return futex(word, FUTEX_WAIT_BITSET, expected, &end, bits) == 0;
}

int futex_wake_bits(const uint32_t* word, uint32_t count, uint32_t mask) noexcept {
    const long woken = futex(word, FUTEX_WAKE_BITSET, count, nullptr, mask);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

}  // namespace zelk
