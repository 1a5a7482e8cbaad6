/*
 * Sleeps on and wakes 32-bit words through raw system calls, as the C library offers no wrapper
 * for them. Most calls use the shared form, so sleeper and waker may be in different processes;
 * the private pair at the end serves threads of one process. A sleep on several words goes through
 * futex_wait_any_or_poll, which tries the multi-word call if a probe found it and otherwise sleeps
 * on the first word alone.
 */
#include "os/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zelk {

namespace {
long futex(const uint32_t* word, int op, uint32_t value, const timespec* timeout,
           uint32_t bits = 0) noexcept {
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    return ::syscall(SYS_futex, const_cast<uint32_t*>(word), op, value, timeout, nullptr, bits);
}

// Splits nanoseconds so that tv_nsec stays below one second: 2'500'000'000 gives 2 s and
// 500'000'000 ns. futex_wait_any also passes an absolute time through it.
timespec relative(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000u),
                    static_cast<long>(ns % 1'000'000'000u)};
}

#ifdef SYS_futex_waitv
constexpr long kWaitvCall = SYS_futex_waitv;
#else
constexpr long kWaitvCall = 449;  // the same number on every architecture
#endif
}  // namespace

bool futex_wait(const uint32_t* word, uint32_t expected, uint64_t timeout_ns) noexcept {
    // FUTEX_WAIT takes a relative timeout on the monotonic clock.
    const timespec timeout = relative(timeout_ns);
    return futex(word, FUTEX_WAIT, expected, &timeout) == 0;
}

void futex_wake_all(const uint32_t* word) noexcept { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

bool futex_wait_bits(const uint32_t* word, uint32_t expected, uint32_t bits,
                     uint64_t timeout_ns) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute timeout on the monotonic clock.
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    // 2^62 ns is about 146 years, so the cap cuts no practical sleep short.
    const uint64_t capped = timeout_ns > (uint64_t{1} << 62) ? uint64_t{1} << 62 : timeout_ns;
    // Both terms are below one second, so at most one second carries over: tv_nsec 700'000'000
    // plus a timeout of 1.5 s gives ns = 1'200'000'000, hence 2 s more and tv_nsec 200'000'000.
    // The kernel refuses a tv_nsec of a full second or more.
    const uint64_t ns = uint64_t(end.tv_nsec) + capped % 1'000'000'000u;
    end.tv_sec += static_cast<time_t>(capped / 1'000'000'000u + ns / 1'000'000'000u);
    end.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
    return futex(word, FUTEX_WAIT_BITSET, expected, &end, bits) == 0;
}

int futex_wake_bits(const uint32_t* word, uint32_t count, uint32_t mask) noexcept {
    const long woken = futex(word, FUTEX_WAKE_BITSET, count, nullptr, mask);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

int futex_wait_any(const FutexWord* words, size_t n, uint64_t timeout_ns) noexcept {
    // Tested before anything is stored, as the list on the stack has room for kFutexWaitMax
    // entries only.
    if (n == 0 || n > kFutexWaitMax) return kFutexUnsupported;
    futex_waitv list[kFutexWaitMax];
    // Also clears the reserved field, which the kernel requires to be 0.
    std::memset(list, 0, sizeof(futex_waitv) * n);
    for (size_t i = 0; i < n; ++i) {
        list[i].val = words[i].expected;
        list[i].uaddr = reinterpret_cast<uintptr_t>(words[i].word);
        list[i].flags = FUTEX_32;  // not FUTEX_PRIVATE_FLAG, as above
    }
    // FUTEX_WAITV takes an absolute timeout on the clock it is given.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // With the timeout cut to a quarter of the 64-bit range, adding the uptime cannot wrap into a
    // time already past.
    const uint64_t end_ns = uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec) +
                            (timeout_ns > UINT64_MAX / 4 ? UINT64_MAX / 4 : timeout_ns);
    const timespec end = relative(end_ns);
    const long r = ::syscall(kWaitvCall, list, n, 0, &end, CLOCK_MONOTONIC);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN) return kFutexChanged;
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL) return kFutexUnsupported;
    return kFutexTimedOut;
}

bool futex_wait_any_available() noexcept {
    // Settled at the first call and kept; a later change of the environment has no effect.
    static const bool available = [] {
        const char* forced = std::getenv("ZELK_FUTEX_WAITV");
        if (forced != nullptr && std::strcmp(forced, "0") == 0) return false;
        // A word that differs from the expected value: a kernel with the call
        // answers EAGAIN at once, one without it ENOSYS.
        const uint32_t word = 1;
        const FutexWord probe{&word, 0};
        return futex_wait_any(&probe, 1, 0) != kFutexUnsupported;
    }();
    return available;
}

// Pairs only with private_futex_wake: the kernel does not match private sleepers with shared
// wake-ups. The null timeout means no limit.
void private_futex_wait(const std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void private_futex_wake(const std::atomic<uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

int futex_wait_any_or_poll(const FutexWord* words, size_t n, uint64_t timeout_ns,
                           uint64_t poll_ns) noexcept {
    if (n <= kFutexWaitMax && futex_wait_any_available()) {
        const int r = futex_wait_any(words, n, timeout_ns);
        if (r != kFutexUnsupported) return r;
    }
    // With three words, a timeout of 1 s and a poll_ns of 1 ms, this sleeps 1 ms, because a change
    // of words[1] or words[2] wakes nobody here. So kFutexTimedOut may come long before timeout_ns
    // is over, and also when words[0] already differed.
    const uint64_t sleep = n == 1 ? timeout_ns : std::min(timeout_ns, poll_ns);
    return futex_wait(words[0].word, words[0].expected, sleep) ? 0 : kFutexTimedOut;
}

}  // namespace zelk
