// Waking the consumers that sleep waiting for a frame, at a cost to the
// publisher that does not grow with their number.
//
// Every consumer sleeps on the header's last_frame_number, carrying the bit
// that names the number it last saw (sleep_bits).  After a publication the
// publisher wakes at most kPublisherWakes of the sleepers that have not seen
// the new number; each one woken wakes up to kPassOnWakes more of them
// before it reads, and so on: the wake-up spreads as a tree whose depth grows
// with the logarithm of the number of sleepers, each sleeper paying for the
// few it wakes.  A sleeper that no wake-up reaches (one above it in the tree
// died before passing it on, or the publisher wakes nobody) finds the frame
// at the end of its slice and passes it on in turn.  The bits keep a pass-on
// from waking a consumer that already went back to sleep with the new number.
#pragma once

#include <cstdint>

#include "region_format.hpp"

namespace zelk {

// How many sleepers a publication wakes, and how many more each woken
// sleeper wakes before it reads.  One wake-up, so that publishing costs the
// same for one sleeper or many: on a loaded 15-vCPU virtual machine with 32
// sleepers a second one nearly doubled the publisher's cost for about 6 %
// less median latency, and batches of 6 or more woke no faster than 4.
inline constexpr uint32_t kPublisherWakes = 1;
inline constexpr uint32_t kPassOnWakes = 4;

// The word every consumer of the region sleeps on.
inline const uint32_t* wake_word(const RegionHeader& header) { return &header.last_frame_number; }

// The bit a sleeper carries while the word holds `seen`.  The sleepers that
// have not seen `number` are those whose bit lies in ~sleep_bits(number)
// (and those that carry every bit: plain FUTEX_WAIT and FUTEX_WAITV sleepers).
inline constexpr uint32_t sleep_bits(uint32_t seen) { return uint32_t{1} << (seen % 32); }

// The publisher's side, right after its release store of last_frame_number
// = `number`: a seq_cst fence, then, when waiting_consumers is not 0, a
// wake-up of kPublisherWakes sleepers that have not seen `number`; of every
// sleeper when `every` (a republication, which leaves the number as it was).
// With nobody waiting the fence is all this costs.
void wake_waiting_consumers(RegionHeader& header, uint32_t number, bool every = false);

// A consumer's sleep on `word` while it holds `seen`, for at most
// timeout_ns, carrying sleep_bits(seen).  The caller has counted itself in
// waiting_consumers and, after a seq_cst fence, found `seen` in the word.
// True when a wake-up ended the sleep.
bool sleep_on_wake_word(const uint32_t* word, uint32_t seen, uint64_t timeout_ns);

// After any sleep on `word` that held `seen`, however it ended, and before
// the sleeper looks at the frame: when the word holds another number now,
// wakes up to kPassOnWakes sleepers that have not seen it and returns true.
// Nothing (no system call) when the word still holds `seen`.
bool pass_wake_on(const uint32_t* word, uint32_t seen);

}  // namespace zelk
