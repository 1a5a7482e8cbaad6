// Sleeping on a 32-bit word of shared memory until another process changes it
// (Linux futexes, in their shared form, so that the word may be mapped at a
// different address in every process).
#pragma once

#include <atomic>
#include <cstddef>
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

// One word of a sleep on several at once (in the shared form too, so that
// futex_wake_all reaches it).
struct FutexWord {
    const uint32_t* word = nullptr;
    uint32_t expected = 0;
};

// The most words futex_wait_any takes in one call (the kernel's limit).
inline constexpr size_t kFutexWaitMax = 128;

// Sleeps while every words[i].word holds words[i].expected, at most
// timeout_ns nanoseconds, in one system call (FUTEX_WAITV).  Returns the
// index of the word whose wake-up ended the sleep; kFutexChanged when one
// already differed, kFutexTimedOut for the timeout, a signal or a word that
// is not mapped; kFutexUnsupported when the kernel (before Linux 5.16, or a
// sandbox) lacks the call, or n is 0 or above kFutexWaitMax.
inline constexpr int kFutexChanged = -1;
inline constexpr int kFutexTimedOut = -2;
inline constexpr int kFutexUnsupported = -3;
int futex_wait_any(const FutexWord* words, size_t n, uint64_t timeout_ns) noexcept;

// Whether futex_wait_any can work here: the kernel has the call, and the
// environment variable ZELK_FUTEX_WAITV is not "0" (which forces the
// fallback of the callers, for measurements and tests).  Probed once.
bool futex_wait_any_available() noexcept;

// A sleep on several words: futex_wait_any where it works; else a sleep on
// words[0] alone, cut to poll_ns when there are others (which the caller
// looks at after it), returning 0 when a wake-up ended it and
// kFutexTimedOut otherwise.  n at least 1.
int futex_wait_any_or_poll(const FutexWord* words, size_t n, uint64_t timeout_ns,
                           uint64_t poll_ns) noexcept;

// The private form, for words that only the threads of this process share
// (the checksum's worker pool and its pieces): sleeps while word == expected,
// without a time limit; returns on a wake-up, a signal, or at once when the
// word already differs, and the caller looks again in every case.
void private_futex_wait(const std::atomic<uint32_t>& word, uint32_t expected) noexcept;

// Wakes at most `count` threads sleeping on `word` in private_futex_wait.
void private_futex_wake(const std::atomic<uint32_t>& word, int count) noexcept;

}  // namespace zelk
