// The word a waiting consumer sleeps on, for waits that sleep outside a
// Client's own wait_for_frame: on several regions at once (wait_many.hpp)
// or in a watcher thread that signals a descriptor (frame_watch.hpp).  Every
// such sleeper gets its word from Client::prepare_sleep(), passes the
// wake-up on after every sleep (pass_wake_on, wake.hpp) and hands the outcome
// to Client::end_sleep(), so that it sleeps and wakes as the client's own
// waits do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "publisher_lock.hpp"
#include "shm_mapping.hpp"

namespace zelk {

struct SleepWord {
    // Keeps the word mapped while a sleeper holds it, even past a close().
    std::shared_ptr<const ShmMapping> owner;
    const uint32_t* word = nullptr;
    // What the word held once the client was counted as waiting: a
    // publication since has changed it and, while the client stays counted,
    // wakes the word's sleepers.
    uint32_t value = 0;
    // The longest sleep before a look at the region, for a publisher that
    // wakes nobody (Client::kWaitSliceNs, or kWokenSliceNs once this
    // creation's publisher has been seen waking the client).
    uint64_t slice_ns = 0;
    uint64_t session_id = 0;  // the creation of the region the word belongs to
    // The region's object, for a sleeper that looks now and then whether the
    // name has been given to an object created anew (names_another_object).
    std::string object_name;
    ObjectId object_id;
};

// A frame by its identity: the creation that published it and its frame_id.
struct FrameKey {
    uint64_t session_id = 0;
    uint64_t frame_id = 0;
    bool operator==(const FrameKey&) const = default;
};

}  // namespace zelk
