// The pieces of a wait that sleepers outside Client::wait_for_frame use: the
// counted word, the end of the count, the look for an unread frame.
#include <atomic>
#include <zelk_core/atomic.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/reader_table.hpp>

namespace zelk {

std::optional<SleepWord> Client::prepare_sleep() {
    if (mapping_ == nullptr || !header_is_valid()) return std::nullopt;
    RegionHeader* h = header();
    enter_waiting();
    set_wake_word(sleep_word());
    // Seq_cst fence: the count raised in enter_waiting is ordered before this
    // load, as the publisher orders its store before its load of the count;
    // so a publication after the load either wakes the word or is seen by
    // the sleeper's own comparison with `value`.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    SleepWord sw;
    sw.owner = mapping_;
    sw.word = sleep_word();
    sw.value = load_relaxed(*sw.word);
    sw.session_id = load_relaxed(h->session_id);
    sw.object_name = object_name_;
    sw.object_id = object_id_;
    sw.slice_ns = sw.session_id == wait_.waking_session ? kWokenSliceNs : kWaitSliceNs;
    if (!intact()) return std::nullopt;
    return sw;
}

void Client::end_sleep(const SleepWord& word, bool woken) {
    // A word of another mapping: the client closed or attached again since,
    // which ended the count.
    if (mapping_ == nullptr || word.owner.get() != mapping_.get()) {
        set_wake_word(nullptr);
        return;
    }
    // Relaxed: only decides the length of later sleeps, as in wait_for_frame.
    if (load_relaxed(*word.word) != word.value) after_wake(woken, word.session_id);
    leave_waiting();
    set_wake_word(nullptr);
    intact();
}

std::optional<FrameKey> Client::unread_frame() {
    const std::optional<Latest> latest = peek_latest();
    if (!intact() || !latest) return std::nullopt;
    if (latest->session_id == returned_session_ && latest->frame_id <= returned_frame_id_)
        return std::nullopt;
    return FrameKey{latest->session_id, latest->frame_id};
}

// Acquire: pairs with the seq_cst add of cancel_waits().
bool Client::waits_cancelled() const { return wait_.cancels.load(std::memory_order_acquire) != 0; }

void Client::stamp_heartbeat() {
    if (mapping_ == nullptr) return;
    if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
    intact();
}

}  // namespace zelk
