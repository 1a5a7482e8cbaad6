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

// futex_wait for a sleeper that carries `bits` (FUTEX_WAIT_BITSET): only a
// wake-up whose mask shares a bit with them, or one of futex_wake_all, ends
// the sleep.  `bits` must not be 0.
bool futex_wait_bits(const uint32_t* word, uint32_t expected, uint32_t bits,
                     uint64_t timeout_ns) noexcept;

// Wakes at most `count` of the sleepers on `word` whose bits meet `mask`
// (FUTEX_WAKE_BITSET; a plain futex_wait matches every mask), the longest
// asleep first among threads of one scheduling priority.  Returns how many
// it woke.  `mask` must not be 0.
int futex_wake_bits(const uint32_t* word, uint32_t count, uint32_t mask) noexcept;

}  // namespace zelk
