// Waiting for the next publication: what a consumer asks of a wait, why the
// wait returned, and the state a Client keeps from one wait to the next (the
// publisher's pace, who wakes it, the word it sleeps on).  The waits
// themselves are members of zelk::Client (client.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "open_error.hpp"

namespace zelk {

struct FrameView;

// Where read_latest_copy puts each stream record of `frame` (its streams'
// data still point into the slot): dest gets one destination per record, in
// order, of that record's bytes, or null for a record not wanted.  A failure
// refuses the frame before a byte is written.
using CopyPlace = std::function<Failure(const FrameView& frame, std::vector<std::byte*>& dest)>;

// Why wait_for_frame returned.
enum class WaitResult {
    frame,        // a newer frame was read into the FrameView
    timeout,      // the timeout passed first
    cancelled,    // cancel_waits() was called
    interrupted,  // keep_waiting returned false
    detached,     // nothing is attached
    refused,      // the places of a copy were refused (last_error says why)
};

struct WaitOptions {
    static constexpr uint64_t kForever = UINT64_MAX;
    // How long to wait at most, in nanoseconds; 0 looks once, kForever waits
    // without limit.
    uint64_t timeout_ns = kForever;
    // Wait for a frame whose frame_id is greater than this.  When absent: for
    // one newer than the last frame this client returned (by either read),
    // where any frame of a new creation of the region counts as newer.
    std::optional<uint64_t> newer_than;
    // Called from the waiting thread between two sleeps (at most every
    // kWokenSliceNs); returning false ends the wait with `interrupted`.  For
    // checks the caller owns, such as a pending Ctrl-C.
    std::function<bool()> keep_waiting;
    // How long to check the frame number in a busy loop before sleeping.
    uint64_t spin_ns = 30'000;
    // Whether to check it in a busy loop also around the moment the next
    // frame of a fast publisher is due (Client::kPacedIntervalNs).
    bool paced_spin = true;
    // When set, the frame is taken by Client::read_latest_copy into these
    // places rather than read in place.
    const CopyPlace* copy_to = nullptr;
};

// The steady-clock moment `timeout_ns` after `start`, or kForever when that
// lies beyond the clock's range.
inline uint64_t wait_deadline(uint64_t start, uint64_t timeout_ns) {
    return timeout_ns >= WaitOptions::kForever - start ? WaitOptions::kForever : start + timeout_ns;
}

struct ReaderEntry;

// What one Client keeps between its waits.  Only the waiting thread touches
// it, except `cancels`, `wake_mutex` and `wake_word`, which cancel_waits()
// uses from any thread.
struct WaitState {
    static constexpr uint32_t kPaceSamples = 8;

    // The entry and tag under which the client counts as waiting.
    ReaderEntry* waiting_entry = nullptr;
    uint32_t waiting_tag = 0;
    // The session whose publisher has woken this client; 0 for none yet.
    uint64_t waking_session = 0;
    // The last frame a wait returned and when it arrived (0: not seen
    // arriving), and the latest intervals between frames seen arriving.
    uint64_t arrival_session = 0;
    uint64_t arrival_frame_id = 0;
    uint64_t arrival_ns = 0;
    uint32_t arrival_bytes = 0;  // its payload_bytes
    uint64_t intervals[kPaceSamples] = {};
    uint32_t interval_count = 0;  // all intervals seen, for the ring index
    // The number of cancels in force, and the word a wait sleeps on (guarded
    // by wake_mutex, and mapped as long as it is set, since only close()
    // unmaps).
    std::atomic<uint32_t> cancels{0};
    std::mutex wake_mutex;
    const uint32_t* wake_word = nullptr;
};

}  // namespace zelk
