#include <zelk_core/clock.hpp>
#include <zelk_core/wait_many.hpp>
#include <zelk_core/wake.hpp>

#include "os/futex.hpp"

namespace zelk {

namespace {

// The clients that have an unread frame, and whether any is attached.
std::vector<size_t> unread(std::span<Client* const> clients, bool& any_open) {
    std::vector<size_t> ready;
    any_open = false;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i]->is_open()) continue;
        any_open = true;
        if (clients[i]->unread_frame()) ready.push_back(i);
    }
    return ready;
}

bool any_cancelled(std::span<Client* const> clients) {
    for (Client* c : clients)
        if (c->waits_cancelled()) return true;
    return false;
}

// Sleeps on the prepared words, at most `sleep` ns; returns the index of the
// word whose wake-up ended the sleep, or -1.
int sleep_on(const std::vector<SleepWord>& words, uint64_t sleep) {
    std::vector<FutexWord> list;
    for (const SleepWord& w : words) list.push_back(FutexWord{w.word, w.value});
    return futex_wait_any_or_poll(list.data(), list.size(), sleep, kWaitManyPollNs);
}

// One counted sleep on every attached client's word; false when a frame
// came while the words were being prepared.
bool sleep_once(std::span<Client* const> clients, uint64_t deadline) {
    std::vector<SleepWord> words;
    std::vector<Client*> owners;
    uint64_t slice = Client::kWokenSliceNs;
    for (Client* c : clients) {
        std::optional<SleepWord> w = c->is_open() ? c->prepare_sleep() : std::nullopt;
        if (!w) continue;
        slice = std::min(slice, w->slice_ns);
        words.push_back(std::move(*w));
        owners.push_back(c);
    }
    bool any_open = false;
    const bool came = !unread(clients, any_open).empty();
    const uint64_t now = steady_now_ns();
    const int woken = came || words.empty() || now >= deadline
                          ? -1
                          : sleep_on(words, std::min(slice, deadline - now));
    for (size_t i = 0; i < words.size(); ++i) {
        // Before anything is read: the sleepers further down the wake-up
        // tree of each region that moved on wait for it.
        pass_wake_on(words[i].word, words[i].value);
        owners[i]->end_sleep(words[i], int(i) == woken);
    }
    return !came;
}

}  // namespace

WaitManyResult wait_for_any(std::span<Client* const> clients, uint64_t timeout_ns,
                            const std::function<bool()>& keep_waiting) {
    const uint64_t start = steady_now_ns();
    const uint64_t deadline = wait_deadline(start, timeout_ns);
    WaitManyResult r;
    for (;;) {
        bool any_open = false;
        r.ready = unread(clients, any_open);
        if (!r.ready.empty()) return WaitManyResult{WaitResult::frame, std::move(r.ready)};
        if (!any_open) return WaitManyResult{WaitResult::detached, {}};
        if (any_cancelled(clients)) return WaitManyResult{WaitResult::cancelled, {}};
        if (steady_now_ns() >= deadline) return WaitManyResult{WaitResult::timeout, {}};
        if (!sleep_once(clients, deadline)) continue;
        for (Client* c : clients) {
            c->stamp_heartbeat();
            // Nothing new: the publisher may have moved to another object
            // (follow() bounds the rate of its checks).
            c->follow();
        }
        if (keep_waiting && !keep_waiting()) return WaitManyResult{WaitResult::interrupted, {}};
    }
}

}  // namespace zelk
