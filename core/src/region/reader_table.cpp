#include <sched.h>

#include <algorithm>
#include <zelk_core/reader_table.hpp>

namespace zelk {

ReaderEntry* reader_entry_at(const RegionView& region, uint32_t readers_offset,
                             uint32_t reader_stride, uint32_t i) {
    // No table starts inside the header: an offset below it is one read
    // while a new creation had zeroed the header.
    if (reader_stride < sizeof(ReaderEntry) || readers_offset < kHeaderBytes) return nullptr;
    const uint64_t offset = uint64_t{readers_offset} + uint64_t{reader_stride} * i;
    return reinterpret_cast<ReaderEntry*>(
        region.span(offset, sizeof(ReaderEntry), alignof(ReaderEntry)));
}

uint32_t reader_entry_limit(const RegionView& region, uint32_t readers_offset,
                            uint32_t reader_stride) {
    if (reader_stride < sizeof(ReaderEntry) || readers_offset < kHeaderBytes ||
        !region.contains(readers_offset, sizeof(ReaderEntry)))
        return 0;
    const uint64_t fit = (region.size - readers_offset - sizeof(ReaderEntry)) / reader_stride + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(fit, UINT32_MAX));
}

bool complete_claim(RegionHeader& header, ReaderEntry& e, uint64_t reader_id, uint64_t heartbeat) {
    fetch_add_seq_cst(header.readers_connected, 1u);
    if (!compare_exchange_seq_cst(e.reader_id, 0, reader_id)) {
        count_reader_off(header);
        return false;
    }
    // in_use 0 here means the entry was freed between the take and the
    // commit.  Take it back; if the id went meanwhile, whoever took it also
    // counted this claim off, and in_use goes back to 0.
    if (load_relaxed(e.in_use) == 0 && compare_exchange_seq_cst(e.in_use, 0u, 1u) &&
        load_relaxed(e.reader_id) != reader_id) {
        store_release(e.in_use, 0u);
        return false;
    }
    store_relaxed(e.heartbeat, heartbeat);
    return true;
}

bool release_entry(RegionHeader& header, ReaderEntry& e, uint64_t reader_id) {
    if (reader_id == 0 || !compare_exchange_seq_cst(e.reader_id, reader_id, 0)) return false;
    store_relaxed(e.heartbeat, 0ULL);
    store_relaxed(e.last_frame_seen, 0ULL);
    store_relaxed(e.lock_owner, 0ULL);
    // A holder that died waiting still counts in waiting_consumers: its mark
    // carries that share, and whoever swaps the mark away subtracts it.
    if (exchange_seq_cst(e.waiting, 0u) != 0) fetch_sub_seq_cst(header.waiting_consumers, 1u);
    // Release: the cleared fields are visible before the entry shows free.
    store_release(e.in_use, 0u);
    count_reader_off(header);
    return true;
}

void count_reader_off(RegionHeader& header) {
    uint32_t n = load_relaxed(header.readers_connected);
    // Sequentially consistent, like every other change of the count.
    while (n != 0 && !std::atomic_ref<uint32_t>(header.readers_connected)
                          .compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) {
    }
}

bool lock_ring(ReaderEntry& e, uint64_t key) {
    for (int attempt = 0; attempt < 4096; ++attempt) {
        // Acquire (seq_cst): the previous writer's records and write_pos,
        // stored before it let go, are visible to this writer.
        if (compare_exchange_seq_cst(e.ring_writer, 0, key)) return true;
        if (attempt >= 64) sched_yield();
    }
    return false;
}

void unlock_ring(ReaderEntry& e, uint64_t key) {
    // Release (seq_cst): this writer's records and write_pos are visible to
    // the next writer.  A compare-and-swap, so that a lock the publisher
    // broke and someone else took is left alone.
    compare_exchange_seq_cst(e.ring_writer, key, 0);
}

bool mark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag) {
    if (!compare_exchange_seq_cst(e.waiting, 0u, tag)) return false;
    // Seq_cst read-modify-write: the add is ordered before the waiter's next
    // load of last_frame_number (the publisher's side is its fence).
    fetch_add_seq_cst(header.waiting_consumers, 1u);
    return true;
}

void unmark_waiting(RegionHeader& header, ReaderEntry& e, uint32_t tag) {
    if (compare_exchange_seq_cst(e.waiting, tag, 0u))
        fetch_sub_seq_cst(header.waiting_consumers, 1u);
}

ReaderSnapshot snapshot_of(const ReaderEntry& e) {
    return ReaderSnapshot{load_relaxed(e.reader_id), load_relaxed(e.heartbeat),
                          load_relaxed(e.last_frame_seen), load_relaxed(e.in_use) != 0,
                          load_relaxed(e.waiting) != 0};
}

}  // namespace zelk
