#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/control_ring.hpp>
#include <zelk_core/entry_lock.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/server.hpp>

#include "os/futex.hpp"
#include "os/process.hpp"

namespace zelk {

std::vector<ControlMessage> Server::poll_control(uint32_t max_messages) {
    std::vector<ControlMessage> messages;
    // A region taken over is drained by the Server that holds it now.
    if (!owns_region()) return messages;
    const RegionHeader& h = *header_;
    const RegionView region = view();
    const uint32_t control_offset = load_relaxed(h.control_offset);
    const uint32_t control_stride = load_relaxed(h.control_stride);
    const uint32_t control_per_reader = load_relaxed(h.control_per_reader);
    const uint32_t rings =
        control_ring_limit(region, control_offset, control_stride, control_per_reader);
    // Ring i belongs to entry i: the rings are visited along the entries.
    for_each_entry(region, h, readers_offset_, [&](uint32_t i, const ReaderEntry& e) {
        if (i >= rings || messages.size() >= max_messages) return false;
        const ControlRing ring =
            control_ring_at(region, control_offset, control_stride, control_per_reader, i);
        const auto budget = static_cast<uint32_t>(max_messages - messages.size());
        ring_drain(ring, budget, [&](uint32_t type, const std::byte* data, uint32_t length) {
            messages.push_back(
                ControlMessage{load_relaxed(e.reader_id), type,
                               std::string(reinterpret_cast<const char*>(data), length)});
        });
        return true;
    });
    free_dead_holders();
    if (!intact()) return {};
    return messages;
}

void Server::free_dead_holders() {
    const RegionView region = view();
    for_each_entry(region, own_table(), [&](uint32_t, ReaderEntry& e) {
        // Freed with the id found dead, so that a holder that released the
        // entry and a claimer that took it meanwhile keep what is theirs.
        const uint64_t id = load_relaxed(e.reader_id);
        if (holder_liveness(mapping_->fd(), region, e, id) == Liveness::dead)
            release_entry(*header_, e, id);
        return true;
    });
}

std::vector<ReaderSnapshot> Server::snapshot_readers() {
    if (header_ == nullptr) return {};
    const RegionView region = view();
    std::vector<ReaderSnapshot> readers;
    readers.reserve(reader_slots_);
    for_each_entry(region, own_table(), [&](uint32_t, const ReaderEntry& e) {
        readers.push_back(snapshot_with_liveness(mapping_->fd(), region, e));
        return true;
    });
    if (!intact()) return {};
    return readers;
}

bool Server::Watch::lasted(uint64_t state, uint64_t now, uint64_t timeout) {
    if (!seen || value != state) {
        *this = Watch{true, state, now};
        return false;
    }
    return now > since && now - since > timeout;
}

uint32_t Server::reap_stale_readers(uint64_t now, uint64_t timeout) {
    if (!owns_region()) return 0;
    uint32_t reaped = 0;
    const RegionView region = view();
    TableGeometry table = own_table();
    table.slots = std::min<uint64_t>(table.slots, claim_watch_.size());
    for_each_entry(region, table, [&](uint32_t i, ReaderEntry& e) {
        reap_entry(i, e, now, timeout, reaped);
        return true;
    });
    if (!intact()) return 0;
    return reaped;
}

void Server::reap_entry(uint32_t i, ReaderEntry& e, uint64_t now, uint64_t timeout,
                        uint32_t& reaped) {
    RegionHeader& h = *header_;
    break_dead_ring_lock(i, e, now, timeout);
    Watch& claim = claim_watch_[i];
    if (load_relaxed(e.in_use) == 0) {
        claim.seen = false;
        return;
    }
    const uint64_t id = load_relaxed(e.reader_id);
    const uint64_t heartbeat = load_relaxed(e.heartbeat);
    if (id != 0 && heartbeat != 0) {
        claim.seen = false;
        if (heartbeat >= now || now - heartbeat <= timeout) return;
        // The entry is taken with the holder's own token, as a release
        // takes it.
        if (release_entry(h, e, id)) reaped = 1;
        return;
    }
    // A claim not finished: in progress, or its claimer was killed in
    // the middle of it.  It is given up only once it has stayed so for
    // longer than the timeout, the time after which a silent consumer
    // counts as gone anyway.
    if (!claim.lasted(id, now, timeout)) return;
    claim.seen = false;
    if (id != 0) {  // committed, killed before its first heartbeat
        if (release_entry(h, e, id)) reaped = 1;
    } else if (compare_exchange_seq_cst(e.in_use, 1u, 0u)) {
        // A claimer that runs again later finds the entry free and takes
        // it back, or finds it claimed by another and gives up
        // (complete_claim).  One that committed at this very moment gets
        // its in_use back.
        // Nothing else is stored: the entry's other fields are those of
        // a free entry already, and the claimer may be storing its own.
        if (load_relaxed(e.reader_id) != 0) {
            compare_exchange_seq_cst(e.in_use, 0u, 1u);
        } else {
            reaped = 1;
        }
    }
}

void Server::break_dead_ring_lock(uint32_t i, ReaderEntry& e, uint64_t now, uint64_t timeout) {
    Watch& lock = lock_watch_[i];
    const uint64_t key = load_relaxed(e.ring_writer);
    if (key == 0) {
        lock.seen = false;
        return;
    }
    // A writer holds the lock for one record, microseconds.  Held by one key
    // for longer than the timeout (and never less than a second, so that a
    // short timeout cannot cut off a writer that merely lost the processor,
    // in another pid namespace where it looks gone), by a process that no
    // longer exists, it will never be let go: the writer died in the middle
    // of its record, which it had not yet published, so the ring is as it
    // was before it.
    constexpr uint64_t kMinLockLease = 1'000'000'000;
    if (!lock.lasted(key, now, std::max(timeout, kMinLockLease)) ||
        process_alive(uint32_t(key >> 32)))
        return;
    lock.seen = false;
    compare_exchange_seq_cst(e.ring_writer, key, 0);
}

}  // namespace zelk
