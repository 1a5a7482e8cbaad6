// The watcher thread of a process: one thread, started the first time a
// watch is armed, that sleeps on the words of every armed watch at once and
// makes a watch's descriptor readable when its word changes.
//
// A watch is armed by the thread that owns its client, with a word from
// Client::prepare_sleep() (so the client counts as a waiting consumer and
// the publisher wakes the word), and fires once: its descriptor becomes
// readable and the watcher forgets it until it is armed again.  It also
// fires when its region needs a look by the client: the word changed at the
// end of a slice without a wake-up (a publisher that wakes nobody), the
// object shrank under the mapping, or the name now leads to an object
// created anew.  The watcher writes a descriptor only with the watch armed
// and its lock held, so a disarmed watch's descriptor may be closed.
#pragma once

#include <cstdint>
#include <memory>
#include <zelk_core/sleep_word.hpp>

namespace zelk::watcher {

struct Watch {
    int event_fd = -1;
    // Guarded by the watcher's lock.
    SleepWord word;
    bool armed = false;
    bool woken = false;  // a wake-up ended a sleep on the word since arming
    uint64_t next_name_check = 0;
};

// Makes the descriptor readable (an eventfd's counter above zero).
void signal(int event_fd);
// Makes it unreadable again.
void drain(int event_fd);

// Hands `word` to the watcher thread for `watch`, which must be disarmed.
void arm(const std::shared_ptr<Watch>& watch, SleepWord word);
// Takes the watch back (armed or fired): afterwards the watcher no longer
// looks at it.  Returns the word it held, and whether a wake-up ended a
// sleep on it; an empty word when it held none.
SleepWord disarm(Watch& watch, bool& woken);

}  // namespace zelk::watcher
