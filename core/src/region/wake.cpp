#include <atomic>
#include <zelk_core/atomic.hpp>
#include <zelk_core/wake.hpp>

#include "os/futex.hpp"

namespace zelk {

void wake_waiting_consumers(RegionHeader& header, uint32_t number, bool every) {
    // Seq_cst fence: the store of last_frame_number above is ordered before
    // the load of the count, as the waiter orders its count before its load of
    // last_frame_number; so either the waiter sees the new frame or this side
    // sees the waiter.  A waiter that this call does not wake is woken by one
    // that it does, or by one of those in turn (pass_wake_on).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load_relaxed(header.waiting_consumers) == 0) return;
    if (every) {
        futex_wake_all(wake_word(header));
    } else {
        futex_wake_bits(wake_word(header), kPublisherWakes, ~sleep_bits(number));
    }
}

bool sleep_on_wake_word(const uint32_t* word, uint32_t seen, uint64_t timeout_ns) {
    return futex_wait_bits(word, seen, sleep_bits(seen), timeout_ns);
}

bool pass_wake_on(const uint32_t* word, uint32_t seen) {
    // Relaxed: only chooses whom to wake; the kernel compares the word of a
    // sleeper that is still going to sleep under its own lock, so one that
    // this call misses finds the new number there and does not sleep.
    const uint32_t number = load_relaxed(*word);
    if (number == seen) return false;
    futex_wake_bits(word, kPassOnWakes, ~sleep_bits(number));
    return true;
}

}  // namespace zelk
