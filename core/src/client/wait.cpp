#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/control_ring.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/wake.hpp>

#include "checksum/worker_pool.hpp"
#include "os/futex.hpp"
#include "os/process.hpp"
#include "os/spin.hpp"

namespace zelk {

bool Client::is_newer(const WaitOptions& options, uint64_t session, uint64_t frame_id) const {
    if (options.newer_than) return frame_id > *options.newer_than;
    return session != returned_session_ || frame_id > returned_frame_id_;
}

void Client::enter_waiting() {
    RegionHeader* h = header();
    ReaderEntry* e = entry_for_write();
    const uint32_t tag = wait_tag(reader_id_);
    if (e == wait_.waiting_entry && tag == wait_.waiting_tag) return;
    leave_waiting();
    if (e != nullptr && mark_waiting(*h, *e, tag)) {
        wait_.waiting_entry = e;
        wait_.waiting_tag = tag;
    }
}

void Client::leave_waiting() {
    // The mark goes only if it is still this client's: a release or reap that
    // took it has taken the share out of the count already.
    if (wait_.waiting_entry != nullptr)
        unmark_waiting(*header(), *wait_.waiting_entry, wait_.waiting_tag);
    wait_.waiting_entry = nullptr;
    wait_.waiting_tag = 0;
}

void Client::set_wake_word(const uint32_t* word) {
    std::lock_guard<std::mutex> lock(wait_.wake_mutex);
    wait_.wake_word = word;
}

void Client::cancel_waits() {
    // Seq_cst: a wait that checks the count after this add sees it; one that
    // checked before is asleep on wait_.wake_word or about to be, and is woken
    // below or at the end of its slice.
    wait_.cancels.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(wait_.wake_mutex);
    if (wait_.wake_word != nullptr) futex_wake_all(wait_.wake_word);
}

void Client::resume_waits() { wait_.cancels.fetch_sub(1, std::memory_order_seq_cst); }

WaitResult Client::wait_for_frame(FrameView& frame, const WaitOptions& options) {
    const WaitResult result = wait_for_frame_unguarded(frame, options);
    if (intact()) return result;
    frame.streams.clear();
    return WaitResult::detached;
}

void Client::note_arrival(uint64_t session, uint64_t frame_id, uint32_t bytes, bool waited) {
    const uint64_t now = steady_now_ns();
    // Another stream of frames: its pace is learnt anew.  Only the interval
    // between two consecutive frames, both seen arriving, is the publisher's.
    if (session != wait_.arrival_session || frame_id <= wait_.arrival_frame_id) {
        wait_.interval_count = 0;
    } else if (waited && wait_.arrival_ns != 0 && frame_id == wait_.arrival_frame_id + 1) {
        wait_.intervals[wait_.interval_count++ % kPaceSamples] = now - wait_.arrival_ns;
    }
    wait_.arrival_session = session;
    wait_.arrival_frame_id = frame_id;
    wait_.arrival_ns = waited ? now : 0;
    wait_.arrival_bytes = bytes;
}

bool Client::paced_window(uint64_t& from, uint64_t& to) const {
    if (wait_.arrival_ns == 0 || wait_.interval_count < kPaceSamples ||
        wait_.arrival_bytes > kPacedBytes)
        return false;
    const auto [lo, hi] =
        std::minmax_element(std::begin(wait_.intervals), std::end(wait_.intervals));
    if (*hi > kPacedIntervalNs) return false;
    from = wait_.arrival_ns + (*lo > kPaceLeadNs ? *lo - kPaceLeadNs : 0);
    to = std::min(wait_.arrival_ns + *hi + kPaceLeadNs, from + *hi / 2);
    return true;
}

bool Client::spin_until_change(const RegionHeader& h, uint32_t number, uint64_t end) const {
    for (uint32_t i = 1;; ++i) {
        cpu_pause();
        // Relaxed: only a hint; the caller looks again with acquire.
        if (load_relaxed(h.last_frame_number) != number) return true;
        if (i % 64 == 0) {
            // Relaxed: a cancel only has to end the spin soon, as the sleep
            // after it looks again with acquire.
            if (wait_.cancels.load(std::memory_order_relaxed) != 0) return false;
            if (steady_now_ns() >= end) return false;
        }
    }
}

const uint32_t* Client::sleep_word() const { return wake_word(*header()); }

void Client::after_wake(bool woken, uint64_t session) {
    // A publication that ended the sleep by a wake-up shows a publisher that
    // wakes; one found at the end of a slice shows one that may not.  Only
    // a client counted as waiting can have been woken.
    if (wait_.waiting_entry != nullptr) wait_.waking_session = woken ? session : 0;
}

Client::SleepEnd Client::sleep_counted(uint32_t number, uint64_t limit_ns, std::memory_order order,
                                       bool hint) {
    const RegionHeader& h = *header();
    const uint32_t* word = sleep_word();
    enter_waiting();
    // Seq_cst fence: the count (raised in enter_waiting) is ordered before
    // this load, as the publisher orders its store before its load of the
    // count; so a publication is either seen here or wakes the sleep below.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // `order`: relaxed for a caller that looks again with acquire before it
    // reads the slot, acquire for one that goes straight to the slot.
    if (shared_word(*word).load(order) != number) return {false, true};
    // Relaxed: a cancel that came during a spin ends the wait here rather
    // than after a slice; the caller's look at the count is the acquire.
    if (wait_.cancels.load(std::memory_order_relaxed) != 0) return {false, false};
    const uint64_t session = load_relaxed(h.session_id);
    const uint64_t slice = session == wait_.waking_session ? kWokenSliceNs : kWaitSliceNs;
    if (hint) worker_pool_idle_hint();
    const bool woken = sleep_on_wake_word(word, number, std::min(slice, limit_ns));
    // First of all, even before this client's read: the sleepers behind it
    // in the wake-up tree wait for it.
    pass_wake_on(word, number);
    // `order`: as above.
    const bool changed = shared_word(*word).load(order) != number;
    if (changed) after_wake(woken, session);
    return {true, changed};
}

struct Client::WaitScope {
    Client& c;
    explicit WaitScope(Client& client) : c(client) { c.set_wake_word(c.sleep_word()); }
    ~WaitScope() {
        c.leave_waiting();
        c.set_wake_word(nullptr);
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
};

struct Client::FrameWait {
    uint64_t deadline = 0;
    // Frames as large as the last one returned are checked on the checksum
    // workers, if any: no job is due for them before the next frame.
    bool hint = false;
    // The frame whose read last failed: it is not checksummed again until
    // something is published (a frame that fails its checks is not returned,
    // and a forged one must not make the wait spin).
    std::optional<Latest> failed;
    bool spun = false;
    bool paced_spun = false;
    bool waited = false;   // a frame found from now on was seen arriving
    bool refused = false;  // the places of the copy asked for were refused
};

WaitResult Client::wait_for_frame_unguarded(FrameView& frame, const WaitOptions& options) {
    frame.streams.clear();
    if (mapping_ == nullptr) return WaitResult::detached;
    FrameWait w;
    w.deadline = wait_deadline(steady_now_ns(), options.timeout_ns);
    w.hint = wait_.arrival_bytes >= checksum_parallel_threshold() && checksum_threads() > 1;
    const WaitScope scope(*this);
    for (;;) {
        // Acquire: pairs with the seq_cst add of cancel_waits().
        if (wait_.cancels.load(std::memory_order_acquire) != 0) return WaitResult::cancelled;
        // The object shrank under the mapping: wait_for_frame detaches.
        if (mapping_->damaged()) return WaitResult::detached;
        // Acquire: the slot was stamped before the number named it.
        const uint32_t number = load_acquire(*sleep_word());
        if (take_newer_frame(frame, options, w)) return WaitResult::frame;
        if (w.refused) return WaitResult::refused;
        w.waited = true;
        uint64_t limit = 0;
        const Next next = spin_before_sleep(number, options, w, limit);
        if (next == Next::timeout) return WaitResult::timeout;
        if (next == Next::look) continue;
        if (!sleep_counted(number, limit, std::memory_order_relaxed, w.hint).slept) continue;

        if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
        if (options.keep_waiting && !options.keep_waiting()) return WaitResult::interrupted;
        // Nothing new yet: the publisher may have moved on to a larger or to
        // another region (follow() bounds the rate of its checks).
        if (follow()) {
            set_wake_word(sleep_word());
            w.failed.reset();
        }
    }
}

bool Client::take_newer_frame(FrameView& frame, const WaitOptions& options, FrameWait& w) {
    // The slot is looked at every time, not only when the number changes:
    // a new creation of the region can reach the same number again.
    const std::optional<Latest> latest = peek_latest();
    if (!latest || !is_newer(options, latest->session_id, latest->frame_id)) return false;
    if (w.failed && w.failed->session_id == latest->session_id &&
        w.failed->frame_id == latest->frame_id)
        return false;
    uint64_t session = 0;
    if (read_for_wait(frame, session, options) && is_newer(options, session, frame.frame_id) &&
        !mapping_->damaged()) {
        returned_session_ = session;
        returned_frame_id_ = frame.frame_id;
        note_arrival(session, frame.frame_id, frame.payload_bytes, w.waited);
        // The checksum workers, if this frame took them, have no job due
        // before the next frame: they sleep now rather than look for one.
        if (frame.payload_bytes >= checksum_parallel_threshold() && checksum_threads() > 1) {
            worker_pool_idle_hint();
        }
        return true;
    }
    frame.streams.clear();
    w.failed = latest;
    w.refused = copy_refused();
    return false;
}

Client::Next Client::spin_before_sleep(uint32_t number, const WaitOptions& options, FrameWait& w,
                                       uint64_t& limit) {
    const RegionHeader& h = *header();
    uint64_t now = steady_now_ns();
    if (now >= w.deadline) return Next::timeout;
    if (!w.spun) {
        w.spun = true;
        if (spin_until_change(h, number, std::min(w.deadline, now + options.spin_ns)))
            return Next::look;
        now = steady_now_ns();
        if (now >= w.deadline) return Next::timeout;
    }
    // Sleeps until the window where the next frame is due, then checks in
    // a busy loop through it, once per wait; not counted as waiting
    // meanwhile, so that the publisher need not make a system call.
    uint64_t pace_from = 0, pace_to = 0;
    const bool paced =
        options.paced_spin && !w.paced_spun && paced_window(pace_from, pace_to) && now < pace_to;
    if (paced && now >= pace_from) {
        w.paced_spun = true;
        leave_waiting();
        if (spin_until_change(h, number, std::min(w.deadline, pace_to))) return Next::look;
        now = steady_now_ns();
        if (now >= w.deadline) return Next::timeout;
    }
    limit = w.deadline - now;
    if (paced && now < pace_from) limit = std::min(limit, pace_from - now);
    return Next::sleep;
}

bool Client::wait_for_publication(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns) {
    const bool changed = wait_for_publication_unguarded(seen, timeout_ns, spin_ns);
    return intact() && changed;
}

bool Client::wait_for_publication_unguarded(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns) {
    if (mapping_ == nullptr) return false;
    const uint32_t* word = sleep_word();
    const uint64_t start = steady_now_ns();
    const uint64_t deadline = wait_deadline(start, timeout_ns);
    const WaitScope scope(*this);

    // Acquire: the slot the new number names is visible to the copy that
    // follows the return.
    if (load_acquire(*word) != seen) return true;
    if (spin_until_change(*header(), seen, std::min(deadline, start + spin_ns)) &&
        load_acquire(*word) != seen)
        return true;
    for (;;) {
        // Acquire: pairs with the seq_cst add of cancel_waits().
        if (wait_.cancels.load(std::memory_order_acquire) != 0) return false;
        if (mapping_->damaged()) return false;
        const uint64_t now = steady_now_ns();
        if (now >= deadline) return false;
        // Acquire: as above, for the copy that follows.
        const SleepEnd end = sleep_counted(seen, deadline - now, std::memory_order_acquire, false);
        if (end.changed) return true;
        if (!end.slept) continue;
        if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
    }
}

}  // namespace zelk
