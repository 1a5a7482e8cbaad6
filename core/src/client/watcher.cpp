#include "client/watcher.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/wait_many.hpp>
#include <zelk_core/wake.hpp>

#include "os/futex.hpp"
#include "os/process.hpp"

namespace zelk::watcher {

namespace {

// The watcher of this process.  Never freed: the thread may still run while
// the process exits.  A child after fork() starts one of its own.
struct State {
    std::mutex lock;
    std::vector<std::shared_ptr<Watch>> watches;  // armed ones
    // Bumped (and woken) whenever the set of watches changes.
    std::atomic<uint32_t> changes{0};
    uint32_t pid = 0;
};

std::mutex start_lock;
// Set under start_lock; read without it by disarm, which only asks whether a
// watcher was ever started (acquire: the State it names is complete).
std::atomic<State*> current{nullptr};

// Whether the watch needs a look by its client now.  With the lock held.
bool due(Watch& w, uint64_t now) {
    if (load_relaxed(*w.word.word) != w.word.value) return true;
    if (w.word.owner->damaged()) return true;
    if (now < w.next_name_check) return false;
    w.next_name_check = now + Client::kFollowInterval;
    return names_another_object(w.word.object_name, w.word.object_id);
}

// Fires what is due; returns the shortest slice of the watches left.
uint64_t fire_due(State& s, const Watch* woken) {
    std::lock_guard<std::mutex> held(s.lock);
    const uint64_t now = steady_now_ns();
    uint64_t slice = UINT64_MAX;
    for (size_t i = 0; i < s.watches.size();) {
        Watch& w = *s.watches[i];
        if (&w == woken) w.woken = true;
        if (!due(w, now)) {
            slice = std::min(slice, w.word.slice_ns);
            ++i;
            continue;
        }
        signal(w.event_fd);
        w.armed = false;
        s.watches[i] = std::move(s.watches.back());
        s.watches.pop_back();
    }
    return slice;
}

// One sleep on the change counter and every armed word; returns the words
// slept on (which they keep mapped), and sets `woken` to the watch whose
// wake-up ended the sleep, if any.
std::vector<SleepWord> sleep_once(State& s, uint64_t slice, const Watch*& woken) {
    std::vector<const Watch*> watches;
    std::vector<SleepWord> copies;
    std::vector<FutexWord> words;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Relaxed: a change after this load bumps the counter, which ends the
        // sleep at once (the kernel compares it with this value).
        words.push_back(FutexWord{reinterpret_cast<const uint32_t*>(&s.changes),
                                  s.changes.load(std::memory_order_relaxed)});
        for (const auto& w : s.watches) {
            watches.push_back(w.get());
            copies.push_back(w->word);
            words.push_back(FutexWord{w->word.word, w->word.value});
        }
    }
    const uint64_t sleep = std::min(slice, uint64_t(1'000'000'000));
    // Word 0 is the counter of changes, not a watch.
    const int r = futex_wait_any_or_poll(words.data(), words.size(), sleep, kWaitManyPollNs);
    if (r > 0) woken = watches[size_t(r) - 1];
    return copies;
}

void run(State* s) {
    uint64_t slice = UINT64_MAX;
    for (;;) {
        const Watch* woken = nullptr;
        const std::vector<SleepWord> slept = sleep_once(*s, slice, woken);
        slice = fire_due(*s, woken);
        // Right after the descriptors (an eventfd write each, while reading a
        // frame is left to the clients): the sleepers further down the
        // wake-up tree of each region that moved on wait for it.
        for (const SleepWord& w : slept) pass_wake_on(w.word, w.value);
    }
}

State& state() {
    std::lock_guard<std::mutex> held(start_lock);
    State* s = current.load(std::memory_order_relaxed);  // under start_lock
    if (s == nullptr || s->pid != current_pid()) {
        s = new State();  // the parent's state, after fork(), is left alone
        s->pid = current_pid();
        std::thread(run, s).detach();
        current.store(s, std::memory_order_release);
    }
    return *s;
}

void bump(State& s) {
    // Seq_cst: the change is in place (under the lock) before the watcher
    // can see the new count.
    s.changes.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(reinterpret_cast<const uint32_t*>(&s.changes));
}

}  // namespace

void signal(int event_fd) {
    const uint64_t one = 1;
    // A counter already readable stays so; a full one (never, at 2^64 - 2) too.
    [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
}

void drain(int event_fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(event_fd, &count, sizeof count);
}

void arm(const std::shared_ptr<Watch>& watch, SleepWord word) {
    State& s = state();
    {
        std::lock_guard<std::mutex> held(s.lock);
        watch->word = std::move(word);
        watch->armed = true;
        watch->woken = false;
        watch->next_name_check = steady_now_ns() + Client::kFollowInterval;
        s.watches.push_back(watch);
    }
    bump(s);
}

SleepWord disarm(Watch& watch, bool& woken) {
    woken = false;
    State* const s = current.load(std::memory_order_acquire);
    if (s == nullptr || s->pid != current_pid()) {
        // No watcher of this process has it (in a child after fork(), the
        // parent's is not running): only the word goes back.
        watch.armed = false;
        return std::exchange(watch.word, SleepWord{});
    }
    bool removed = false;
    SleepWord word;
    {
        std::lock_guard<std::mutex> held(s->lock);
        for (size_t i = 0; i < s->watches.size(); ++i) {
            if (s->watches[i].get() != &watch) continue;
            s->watches[i] = std::move(s->watches.back());
            s->watches.pop_back();
            removed = true;
            break;
        }
        watch.armed = false;
        woken = watch.woken;
        word = std::move(watch.word);
        watch.word = {};
    }
    if (removed) bump(*s);
    return word;
}

}  // namespace zelk::watcher
