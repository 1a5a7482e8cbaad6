// Sleeping on a 32-bit word of shared memory until another process changes it
// (Linux futexes, in their shared form, so that the word may be mapped at a
// different address in every process).
#pragma once

#include <cstdint>

namespace zelk {

// Sleeps while *word == expected, at most timeout_ns nanoseconds.  Returns on
// a wake-up, a signal, the timeout, or at once when the word already differs:
// the caller re-checks whatever it waits for in every case.  True when a
// wake-up call ended the sleep (which may also be a spurious one).
bool futex_wait(const uint32_t* word, uint32_t expected, uint64_t timeout_ns) noexcept;

// Wakes every process and thread sleeping on `word`.  A word that is no longer
// mapped, or that nobody sleeps on, costs one system call and nothing else.
void futex_wake_all(const uint32_t* word) noexcept;

}  // namespace zelk
