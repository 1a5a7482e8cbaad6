#include "os/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace zelk {

namespace {
long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    return ::syscall(SYS_futex, const_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}
}  // namespace

bool futex_wait(const uint32_t* word, uint32_t expected, uint64_t timeout_ns) noexcept {
    // FUTEX_WAIT takes a relative timeout on the monotonic clock.
    const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000u),
                           static_cast<long>(timeout_ns % 1'000'000'000u)};
    return futex(word, FUTEX_WAIT, expected, &timeout) == 0;
}

void futex_wake_all(const uint32_t* word) noexcept { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

}  // namespace zelk
