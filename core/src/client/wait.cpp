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

#include "checksum/worker_pool.hpp"
#include "os/futex.hpp"
#include "os/process.hpp"

namespace zelk {

bool Client::is_newer(const WaitOptions& options, uint64_t session, uint64_t frame_id) const {
    if (options.newer_than) return frame_id > *options.newer_than;
    return session != returned_session_ || frame_id > returned_frame_id_;
}

void Client::enter_waiting() {
    RegionHeader* h = header();
    ReaderEntry* e = entry_for_write();
    const uint32_t tag = wait_tag(reader_id_);
    if (e == waiting_entry_ && tag == waiting_tag_) return;
    leave_waiting();
    if (e != nullptr && mark_waiting(*h, *e, tag)) {
        waiting_entry_ = e;
        waiting_tag_ = tag;
    }
}

void Client::leave_waiting() {
    // The mark goes only if it is still this client's: a release or reap that
    // took it has taken the share out of the count already.
    if (waiting_entry_ != nullptr) unmark_waiting(*header(), *waiting_entry_, waiting_tag_);
    waiting_entry_ = nullptr;
    waiting_tag_ = 0;
}

void Client::set_wake_word(const uint32_t* word) {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_word_ = word;
}

void Client::cancel_waits() {
    // Seq_cst: a wait that checks the count after this add sees it; one that
    // checked before is asleep on wake_word_ or about to be, and is woken
    // below or at the end of its slice.
    cancels_.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_word_ != nullptr) futex_wake_all(wake_word_);
}

void Client::resume_waits() { cancels_.fetch_sub(1, std::memory_order_seq_cst); }

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

WaitResult Client::wait_for_frame(FrameView& frame, const WaitOptions& options) {
    const WaitResult result = wait_for_frame_in_place(frame, options);
    if (intact()) return result;
    frame.streams.clear();
    return WaitResult::detached;
}

void Client::note_arrival(uint64_t session, uint64_t frame_id, uint32_t bytes, bool waited) {
    const uint64_t now = steady_now_ns();
    // Another stream of frames: its pace is learnt anew.  Only the interval
    // between two consecutive frames, both seen arriving, is the publisher's.
    if (session != arrival_session_ || frame_id <= arrival_frame_id_) {
        interval_count_ = 0;
    } else if (waited && arrival_ns_ != 0 && frame_id == arrival_frame_id_ + 1) {
        intervals_[interval_count_++ % kPaceSamples] = now - arrival_ns_;
    }
    arrival_session_ = session;
    arrival_frame_id_ = frame_id;
    arrival_ns_ = waited ? now : 0;
    arrival_bytes_ = bytes;
}

bool Client::paced_window(uint64_t& from, uint64_t& to) const {
    if (arrival_ns_ == 0 || interval_count_ < kPaceSamples || arrival_bytes_ > kPacedBytes)
        return false;
    const auto [lo, hi] = std::minmax_element(std::begin(intervals_), std::end(intervals_));
    if (*hi > kPacedIntervalNs) return false;
    from = arrival_ns_ + (*lo > kPaceLeadNs ? *lo - kPaceLeadNs : 0);
    to = std::min(arrival_ns_ + *hi + kPaceLeadNs, from + *hi / 2);
    return true;
}

bool Client::spin_until_change(const RegionHeader& h, uint32_t number, uint64_t end) const {
    for (uint32_t i = 1;; ++i) {
        cpu_relax();
        // Relaxed: only a hint; the caller looks again with acquire.
        if (load_relaxed(h.last_frame_number) != number) return true;
        if (i % 64 == 0) {
            // Relaxed: a cancel only has to end the spin soon, as the sleep
            // after it looks again with acquire.
            if (cancels_.load(std::memory_order_relaxed) != 0) return false;
            if (steady_now_ns() >= end) return false;
        }
    }
}

WaitResult Client::wait_for_frame_in_place(FrameView& frame, const WaitOptions& options) {
    frame.streams.clear();
    if (mapping_ == nullptr) return WaitResult::detached;
    RegionHeader* h = header();
    const uint64_t start = steady_now_ns();
    const uint64_t deadline = options.timeout_ns >= WaitOptions::kForever - start
                                  ? WaitOptions::kForever
                                  : start + options.timeout_ns;
    set_wake_word(&h->last_frame_number);
    struct Leave {
        Client& c;
        ~Leave() {
            c.leave_waiting();
            c.set_wake_word(nullptr);
        }
    } leave{*this};

    // The frame whose read last failed: it is not checksummed again until
    // something is published (a frame that fails its checks is not returned,
    // and a forged one must not make the wait spin).
    std::optional<Latest> failed;
    bool spun = false;
    bool paced_spun = false;
    bool waited = false;  // a frame found from now on was seen arriving
    // Frames as large as the last one returned are checked on the checksum
    // workers, if any: no job is due for them before the next frame.
    const bool hint = arrival_bytes_ >= checksum_parallel_threshold() && checksum_threads() > 1;
    for (;;) {
        // Acquire: pairs with the seq_cst add of cancel_waits().
        if (cancels_.load(std::memory_order_acquire) != 0) return WaitResult::cancelled;
        // The object shrank under the mapping: wait_for_frame detaches.
        if (mapping_->damaged()) return WaitResult::detached;
        const uint32_t number = load_acquire(h->last_frame_number);
        // The slot is looked at every time, not only when the number changes:
        // a new creation of the region can reach the same number again.
        const std::optional<Latest> latest = peek_latest();
        if (latest && is_newer(options, latest->session_id, latest->frame_id) &&
            !(failed && failed->session_id == latest->session_id &&
              failed->frame_id == latest->frame_id)) {
            uint64_t session = 0;
            if (read_for_wait(frame, session, options) &&
                is_newer(options, session, frame.frame_id) && !mapping_->damaged()) {
                returned_session_ = session;
                returned_frame_id_ = frame.frame_id;
                note_arrival(session, frame.frame_id, frame.payload_bytes, waited);
                return WaitResult::frame;
            }
            frame.streams.clear();
            if (copy_refused()) return WaitResult::refused;
            failed = latest;
        }
        waited = true;
        uint64_t now = steady_now_ns();
        if (now >= deadline) return WaitResult::timeout;

        if (!spun) {
            spun = true;
            if (spin_until_change(*h, number, std::min(deadline, now + options.spin_ns))) continue;
            now = steady_now_ns();
            if (now >= deadline) return WaitResult::timeout;
        }
        // Sleeps until the window where the next frame is due, then checks in
        // a busy loop through it, once per wait; not counted as waiting
        // meanwhile, so that the publisher need not make a system call.
        uint64_t pace_from = 0, pace_to = 0;
        const bool paced =
            options.paced_spin && !paced_spun && paced_window(pace_from, pace_to) && now < pace_to;
        if (paced && now >= pace_from) {
            paced_spun = true;
            leave_waiting();
            if (spin_until_change(*h, number, std::min(deadline, pace_to))) continue;
            now = steady_now_ns();
            if (now >= deadline) return WaitResult::timeout;
        }

        enter_waiting();
        // Seq_cst fence: the count (raised in enter_waiting) is ordered before
        // this load, as the publisher orders its store before its load of the
        // count; so a publication is either seen here or wakes the sleep below.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (load_relaxed(h->last_frame_number) != number) continue;
        // Relaxed: a cancel that came during a spin ends the wait here rather
        // than after a slice; the look at the top of the loop is the acquire.
        if (cancels_.load(std::memory_order_relaxed) != 0) continue;
        const uint64_t session = load_relaxed(h->session_id);
        const uint64_t slice = session == waking_session_ ? kWokenSliceNs : kWaitSliceNs;
        uint64_t sleep = std::min(slice, deadline - now);
        if (paced && now < pace_from) sleep = std::min(sleep, pace_from - now);
        if (hint) worker_pool_idle_hint();
        const bool woken = futex_wait(&h->last_frame_number, number, sleep);
        // Relaxed: only decides the length of the next sleeps.  A publication
        // that ended the sleep by a wake-up shows a publisher that wakes; one
        // found at the end of a slice shows one that may not.
        if (load_relaxed(h->last_frame_number) != number && waiting_entry_ != nullptr)
            waking_session_ = woken ? session : 0;

        if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
        if (options.keep_waiting && !options.keep_waiting()) return WaitResult::interrupted;
        // Nothing new yet: the publisher may have moved on to a larger or to
        // another region (follow() bounds the rate of its checks).
        if (follow()) {
            h = header();
            set_wake_word(&h->last_frame_number);
            failed.reset();
        }
    }
}

bool Client::wait_for_publication(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns) {
    const bool changed = wait_for_publication_in_place(seen, timeout_ns, spin_ns);
    return intact() && changed;
}

bool Client::wait_for_publication_in_place(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns) {
    if (mapping_ == nullptr) return false;
    RegionHeader& h = *header();
    const uint64_t start = steady_now_ns();
    const uint64_t deadline =
        timeout_ns >= WaitOptions::kForever - start ? WaitOptions::kForever : start + timeout_ns;
    set_wake_word(&h.last_frame_number);
    struct Leave {
        Client& c;
        ~Leave() {
            c.leave_waiting();
            c.set_wake_word(nullptr);
        }
    } leave{*this};

    const uint64_t spin_end = std::min(deadline, start + spin_ns);
    for (uint32_t i = 0;; ++i) {
        // Acquire: the slot the new number names is visible to the copy that
        // follows the return.
        if (load_acquire(h.last_frame_number) != seen) return true;
        cpu_relax();
        if (i % 64 == 63 && steady_now_ns() >= spin_end) break;
    }
    for (;;) {
        // Acquire: pairs with the seq_cst add of cancel_waits().
        if (cancels_.load(std::memory_order_acquire) != 0) return false;
        if (mapping_->damaged()) return false;
        const uint64_t now = steady_now_ns();
        if (now >= deadline) return false;
        enter_waiting();
        // Seq_cst fence: the count raised in enter_waiting is ordered before
        // this load, as in wait_for_frame.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (load_acquire(h.last_frame_number) != seen) return true;
        const uint64_t session = load_relaxed(h.session_id);
        const uint64_t slice = session == waking_session_ ? kWokenSliceNs : kWaitSliceNs;
        const bool woken = futex_wait(&h.last_frame_number, seen, std::min(slice, deadline - now));
        // Acquire: as above, for the copy that follows.
        if (load_acquire(h.last_frame_number) != seen) {
            if (waiting_entry_ != nullptr) waking_session_ = woken ? session : 0;
            return true;
        }
        if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
    }
}

}  // namespace zelk
