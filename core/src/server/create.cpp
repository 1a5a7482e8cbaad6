// Creating a region, and resuming one that an earlier publisher left with
// the same layout: plan the region, open the object for publishing, write
// the header and the directory, reset the reader table, the control rings
// and the frame slots, adopt the mapping.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/control_ring.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/server.hpp>

#include "os/futex.hpp"
#include "os/process.hpp"
#include "server/plan.hpp"

namespace zelk {

namespace {

std::atomic<uint64_t> next_epoch{1};

// Before the object is sized or written: Reason::none, with `lock` taken,
// unless another user owns the object or a live publisher of another
// process holds it.
Failure lock_for_publishing(int fd, const std::string& object_name,
                            std::shared_ptr<PublisherLock>& lock) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        Failure f = failure(Reason::create_failed);
        f.system_error = errno;
        return f;
    }
    if (st.st_uid != ::geteuid()) return failure(Reason::other_owner, st.st_uid);
    LockOutcome outcome;
    lock = take_publisher_lock(fd, object_name, outcome);
    if (lock) return {};
    Failure f = failure(outcome == LockOutcome::held_elsewhere ? Reason::publisher_alive
                                                               : Reason::create_failed);
    f.system_error = outcome == LockOutcome::held_elsewhere ? 0 : errno;
    return f;
}

// Consumers of the region this one replaces may still be claiming,
// releasing and waiting on entries of a table at the same place: their
// changes of readers_connected and waiting_consumers are still to come, so
// both counts are kept, and the entries they hold are counted off one by
// one (reset_reader_table), as reaping does (with their waiting marks).
// Zeroing the counts instead would let those late changes drift them for
// good.
bool same_reader_table(const RegionHeader& h, const RegionPlan& plan) {
    return header_identity_ok(h) && load_relaxed(h.readers_offset) == plan.layout.readers_offset &&
           load_relaxed(h.reader_slots) == plan.config.reader_slots &&
           load_relaxed(h.reader_stride) == kReaderStride;
}

// Zeroes the header, keeping the two counts of a table left in place.  From
// here on the region fails every reader's identity test, and its consumers
// find no reader table to claim in (an offset of 0 addresses nothing).
void clear_header(RegionHeader& h, bool same_table) {
    auto words = reinterpret_cast<uint32_t*>(&h);
    for (uint32_t i = 0; i < kHeaderBytes / sizeof(uint32_t); ++i) {
        if (same_table && (&words[i] == &h.readers_connected || &words[i] == &h.waiting_consumers))
            continue;
        store_relaxed(words[i], 0u);
    }
}

// Stores the fields of a new session around the directory words already
// written, the magic last: a consumer that sees it sees a whole region.
void write_header(RegionHeader& h, const RegionPlan& plan, uint64_t session_id) {
    store_relaxed(h.version_major, kVersionMajor);
    store_relaxed(h.version_minor, kVersionMinor);
    store_relaxed(h.endian_tag, kEndianTag);
    store_relaxed(h.session_id, session_id);
    for (const GeometryWord& g : geometry(plan)) store_relaxed(h.*g.word, g.value);
    // Release: pairs with the acquire load of the identity test; every store
    // of the creation above (directory, table, rings, slots) comes with it.
    store_release(h.magic, kMagic);
}

void write_directory_area(RegionHeader& h, std::byte* base, const RegionPlan& plan) {
    if (plan.directory.empty()) return;
    std::byte* area = base + kStaticOffset;
    std::memcpy(area, plan.directory.data(), plan.directory.size());
    store_relaxed(h.static_size, plan.directory_size);
    store_relaxed(h.static_hash, fnv1a64(area, plan.directory.size()));
    // Publishes the finished directory: a reader seeing 1 sees it all.
    fetch_add_seq_cst(h.static_gen, 1u);
}

void reset_reader_table(RegionHeader& h, std::byte* base, const RegionPlan& plan, bool same_table) {
    const uint32_t n = plan.config.reader_slots;
    for (uint32_t i = 0; i < n; ++i) {
        auto& e = *reinterpret_cast<ReaderEntry*>(base + plan.layout.readers_offset +
                                                  uint64_t{kReaderStride} * i);
        if (same_table) {
            // Every holder loses its entry: its id is taken as a release
            // takes it, so that the one of the two that wins counts it off.
            // Nothing is stored without a compare-and-swap, since the old
            // region's consumers still claim and release here.  A claim in
            // progress (in_use 1, no id yet) is left to finish, and the ring
            // lock to its writer; if their consumer died, reaping frees them.
            release_entry(h, e, load_relaxed(e.reader_id));
            continue;
        }
        store_relaxed(e.reader_id, 0ULL);
        store_relaxed(e.heartbeat, 0ULL);
        store_relaxed(e.last_frame_seen, 0ULL);
        store_relaxed(e.in_use, 0u);
        store_relaxed(e.waiting, 0u);
        store_relaxed(e.ring_writer, 0ULL);
        store_relaxed(e.lock_owner, 0ULL);
    }
    if (!same_table) return;
    // What is left are the claims and waits still in progress, at most a
    // few per entry.  More than the table can hold is a count that a hostile
    // writer or a crashed consumer left behind: start it afresh.
    for (uint32_t* count : {&h.readers_connected, &h.waiting_consumers}) {
        uint32_t left = load_relaxed(*count);
        while (left > n && !std::atomic_ref<uint32_t>(*count).compare_exchange_weak(
                               left, 0u, std::memory_order_seq_cst)) {
        }
    }
}

void reset_rings_and_slots(std::byte* base, const RegionPlan& plan, uint64_t session_id) {
    const Layout& l = plan.layout;
    if (plan.config.control_per_reader >= kRingHeadBytes) {
        for (uint32_t i = 0; i < plan.config.reader_slots; ++i) {
            auto& ring = *reinterpret_cast<ControlRingHead*>(base + l.control_offset +
                                                             uint64_t{l.control_stride} * i);
            store_relaxed(ring.read_pos, 0ULL);
            store_relaxed(ring.write_pos, 0ULL);
        }
    }
    for (uint32_t i = 0; i < plan.config.slots; ++i) {
        auto& slot = *reinterpret_cast<FrameSlotHeader*>(base + l.frames_offset +
                                                         uint64_t{l.slot_stride} * i);
        store_relaxed(slot.session_id, session_id);
        store_relaxed(slot.frame_id, 0ULL);
        store_relaxed(slot.sim_time, 0.0);
        store_relaxed(slot.payload_bytes, 0u);
        store_relaxed(slot.tlv_count, 0u);
        store_relaxed(slot.checksum, 0u);
    }
}

// Writes a new session of the region into the object mapped at `base`;
// returns its session_id.
uint64_t write_region(std::byte* base, const RegionPlan& plan) {
    RegionHeader& h = *reinterpret_cast<RegionHeader*>(base);
    const bool same_table = same_reader_table(h, plan);
    // Non-zero, so that 0 can stand for "no region" wherever a session is kept.
    uint64_t session_id = make_identifier(wall_now_ns());
    if (session_id == 0) session_id = 1;
    // The region is invalid while it is written, and valid only once whole:
    // a consumer that could open it before the reader table is reset would
    // claim an entry that the reset then wipes, its share left in the count.
    clear_header(h, same_table);
    write_directory_area(h, base, plan);
    reset_reader_table(h, base, plan, same_table);
    reset_rings_and_slots(base, plan, session_id);
    write_header(h, plan, session_id);
    return session_id;
}

}  // namespace

std::shared_ptr<ShmMapping> Server::open_for_publishing(const RegionPlan& plan) {
    Failure refusal;
    const auto take_lock = [&](int fd) {
        refusal = lock_for_publishing(fd, plan.object_name, lock_);
        return refusal.error == Reason::none;
    };
    auto mapping = std::make_shared<ShmMapping>();
    if (mapping->create_object(plan.object_name, plan.layout.total, take_lock)) return mapping;
    const int e = errno;
    lock_.reset();
    if (refusal.error != Reason::none) {
        fail(refusal);
        return nullptr;
    }
    if (e == ENXIO) {  // open_shm_object: no regular file under the name
        fail(failure(Reason::invalid_name, 0, "it names no plain shared-memory object"));
        return nullptr;
    }
    Failure f = failure(Reason::create_failed);
    if (e == ENOSPC || e == ENOMEM || e == EFBIG) f.error = Reason::no_memory;
    if (e == EACCES || e == EPERM) f.error = Reason::no_access;
    f.system_error = e;
    f.declared_size = plan.layout.total;
    fail(f);
    return nullptr;
}

void Server::adopt(std::shared_ptr<ShmMapping> mapping, const RegionPlan& plan,
                   uint64_t session_id) {
    mapping_ = std::move(mapping);
    header_ = reinterpret_cast<RegionHeader*>(mapping_->base());
    frames_offset_ = plan.layout.frames_offset;
    readers_offset_ = plan.layout.readers_offset;
    reader_slots_ = plan.config.reader_slots;
    claim_watch_.assign(reader_slots_, Watch{});
    lock_watch_.assign(reader_slots_, Watch{});
    // Relaxed: only uniqueness matters.
    epoch_ = next_epoch.fetch_add(1, std::memory_order_relaxed);
    session_id_ = created_session_ = session_id;
}

bool Server::create(const ServerConfig& config, const std::vector<StreamDescriptor>& streams) {
    // The lock of the region held until now outlives the release below, so
    // that re-creating one's own region never lets another process in.
    const std::shared_ptr<PublisherLock> previous = lock_;
    destroy();
    last_error_ = {};
    object_name_ = display_object_name(config.name);
    object_id_ = {};
    created_session_ = 0;
    streams_ = streams;

    Failure why;
    const std::optional<RegionPlan> plan = plan_region(config, streams, why);
    if (!plan) return fail(why);
    std::shared_ptr<ShmMapping> mapping = open_for_publishing(*plan);
    if (!mapping) return false;
    lock_->hand_over(mapping);  // another Server of this process writes no more
    object_id_of(mapping->fd(), object_id_);
    const uint64_t session_id = write_region(mapping->base(), *plan);
    adopt(std::move(mapping), *plan, session_id);
    // Consumers may still sleep on this word of the object's previous life:
    // wake them, so that they look at the new region now.
    futex_wake_all(&header_->last_frame_number);
    return intact();
}

bool Server::resume(const ServerConfig& config, const std::vector<StreamDescriptor>& streams) {
    destroy();
    Failure why;
    const std::optional<RegionPlan> plan = plan_region(config, streams, why);
    if (!plan) return false;
    auto mapping = std::make_shared<ShmMapping>();
    if (!attach_region(config.name, *mapping)) return false;
    if (!matches_plan(mapping->view(), *plan) || mapping->damaged()) return false;
    // Resumed like a creation: only a region of this user's, while no live
    // publisher of another process holds it, and holding it from now on.
    if (Failure f = lock_for_publishing(mapping->fd(), plan->object_name, lock_); !f)
        return fail(f);
    lock_->hand_over(mapping);
    object_name_ = plan->object_name;
    object_id_of(mapping->fd(), object_id_);
    const uint64_t session_id = load_relaxed(mapping->view().header()->session_id);
    adopt(std::move(mapping), *plan, session_id);
    return intact();
}

}  // namespace zelk
