// Sleeping on a 32-bit word of shared memory until another process changes it
// (Linux futexes, in their shared form, so that the word may be mapped at a
// different address in every process).
#pragma once

#include <cstdint>

namespace zelk {

// The sleepers on a word form groups, told apart by the bitset of their
// sleep: futex_wake_all() (a publisher's wake-up) reaches every group, and
// futex_wake_group() only the one it names.  Sleepers of other programs,
// which sleep with every bit set, count as members of every group.
enum class FutexGroup : uint32_t {
    consumers = 1,  // threads waiting for a publication
    workers = 2,    // checksum workers sleeping beside a waiting consumer
};

// How a sleep ended.
enum class FutexEnd {
    woken,    // a wake-up call (which may also be a spurious one)
    differs,  // the word did not hold `expected`: no sleep at all
    timeout,
    other,  // a signal, or a word that is not mapped
};

// Sleeps while *word == expected, at most timeout_ns nanoseconds, as a member
// of `group`.  The caller re-checks whatever it waits for in every case.
FutexEnd futex_sleep(const uint32_t* word, uint32_t expected, uint64_t timeout_ns,
                     FutexGroup group) noexcept;

// futex_sleep() as a consumer; true when a wake-up call ended the sleep.
inline bool futex_wait(const uint32_t* word, uint32_t expected, uint64_t timeout_ns) noexcept {
    return futex_sleep(word, expected, timeout_ns, FutexGroup::consumers) == FutexEnd::woken;
}

// Wakes every process and thread sleeping on `word`.  A word that is no longer
// mapped, or that nobody sleeps on, costs one system call and nothing else.
void futex_wake_all(const uint32_t* word) noexcept;

// Wakes the sleepers of `group` on `word`, in every process.
void futex_wake_group(const uint32_t* word, FutexGroup group) noexcept;

}  // namespace zelk
