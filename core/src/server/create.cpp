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
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/server.hpp>

#include "os/futex.hpp"
#include "os/process.hpp"

namespace zelk {

std::optional<Layout> layout_for(const ServerConfig& config, uint32_t directory_bytes) {
    const uint32_t static_cap =
        config.static_bytes_cap == 0 ? directory_bytes : config.static_bytes_cap;
    return compute_layout(config.slots, config.reader_slots, static_cap, config.frame_bytes_cap,
                          config.control_per_reader);
}

namespace {

std::atomic<uint64_t> next_epoch{1};

}  // namespace

bool Server::create(const ServerConfig& config, const std::vector<StreamDescriptor>& streams) {
    // The lock of the region held until now outlives the release below, so
    // that re-creating one's own region never lets another process in.
    const std::shared_ptr<PublisherLock> previous = lock_;
    destroy();
    last_error_ = {};
    object_name_.clear();
    object_id_ = {};
    created_session_ = 0;
    streams_ = streams;

    std::string object_name;
    if (!shm_object_name(config.name, object_name)) {
        object_name = "/" + config.name.substr(0, config.name.find('\0')) + "\\0...";
    }
    object_name_ = object_name;
    if (config.name.empty()) return fail(failure(Reason::invalid_name, 0, "the name is empty"));
    if (config.name.find('\0') != std::string::npos) {
        return fail(failure(Reason::invalid_name, 0, "it holds a zero byte"));
    }
    if (object_name.find('/', 1) != std::string::npos) {
        return fail(failure(Reason::invalid_name, 0, "a slash after the leading one"));
    }
    if (config.slots == 0) return fail(failure(Reason::invalid_layout, 0, "slots is 0"));
    if (config.frame_bytes_cap == 0) {
        return fail(failure(Reason::invalid_layout, 0, "frame_bytes_cap is 0"));
    }
    // Readers decode names strictly (other writers of the format exist), so
    // one name that is not UTF-8 would make every directory read fail.
    for (const StreamDescriptor& s : streams) {
        if (!valid_utf8(s.name)) {
            return fail(failure(Reason::invalid_layout, 0, "a stream name is not valid UTF-8"));
        }
    }

    const std::string directory = write_directory(streams);
    const auto too_large = failure(Reason::invalid_layout, 0, "the region would reach 4 GiB");
    if (directory.size() > kMaxRegionBytes) return fail(too_large);
    const auto directory_size = static_cast<uint32_t>(directory.size());
    if (config.static_bytes_cap != 0 && config.static_bytes_cap < directory_size) {
        return fail(failure(Reason::invalid_layout, directory_size,
                            "static_bytes_cap is smaller than the stream directory"));
    }
    const std::optional<Layout> layout = layout_for(config, directory_size);
    if (!layout) return fail(too_large);

    // Before the object is sized or written: refuse one that another user
    // owns or that a live publisher of another process holds.
    Failure refusal;
    const auto take_lock = [&](int fd) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            refusal = failure(Reason::create_failed);
            refusal.system_error = errno;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            refusal = failure(Reason::invalid_name, 0, "it names no plain shared-memory object");
            return false;
        }
        if (st.st_uid != ::geteuid()) {
            refusal = failure(Reason::other_owner, st.st_uid);
            return false;
        }
        LockOutcome outcome;
        lock_ = take_publisher_lock(fd, object_name, outcome);
        if (lock_) return true;
        refusal = failure(outcome == LockOutcome::held_elsewhere ? Reason::publisher_alive
                                                                 : Reason::create_failed);
        refusal.system_error = outcome == LockOutcome::held_elsewhere ? 0 : errno;
        return false;
    };
    auto mapping = std::make_shared<ShmMapping>();
    if (!mapping->create_object(object_name, layout->total, take_lock)) {
        const int e = errno;
        lock_.reset();
        if (refusal.error != Reason::none) return fail(refusal);
        if (e == ENXIO) {
            return fail(failure(Reason::invalid_name, 0, "it names no plain shared-memory object"));
        }
        Failure f = failure(Reason::create_failed);
        if (e == ENOSPC || e == ENOMEM || e == EFBIG) f.error = Reason::no_memory;
        if (e == EACCES || e == EPERM) f.error = Reason::no_access;
        f.system_error = e;
        f.declared_size = layout->total;
        return fail(f);
    }
    mapping_ = std::move(mapping);
    lock_->hand_over(mapping_);  // another Server of this process writes no more
    object_id_of(mapping_->fd(), object_id_);
    std::byte* const base = mapping_->base();

    RegionHeader& h = *reinterpret_cast<RegionHeader*>(base);
    header_ = &h;
    // Consumers of the region this one replaces may still be claiming,
    // releasing and waiting on entries of a table at the same place: their
    // changes of readers_connected and waiting_consumers are still to come,
    // so both counts are kept, and the entries they hold are counted off one
    // by one below, as reaping does (with their waiting marks).  Zeroing the
    // counts instead would let those late changes drift them for good.
    const bool same_table = header_identity_ok(h) &&
                            load_relaxed(h.readers_offset) == layout->readers_offset &&
                            load_relaxed(h.reader_slots) == config.reader_slots &&
                            load_relaxed(h.reader_stride) == kReaderStride;
    auto words = reinterpret_cast<uint32_t*>(base);
    for (uint32_t i = 0; i < kHeaderBytes / sizeof(uint32_t); ++i) {
        if (same_table && (&words[i] == &h.readers_connected || &words[i] == &h.waiting_consumers))
            continue;
        store_relaxed(words[i], 0u);
    }

    // Non-zero, so that 0 can stand for "no region" wherever a session is kept.
    uint64_t session_id = make_identifier(wall_now_ns());
    if (session_id == 0) session_id = 1;

    store_relaxed(h.version_major, kVersionMajor);
    store_relaxed(h.version_minor, kVersionMinor);
    store_relaxed(h.endian_tag, kEndianTag);
    store_relaxed(h.magic, kMagic);
    store_relaxed(h.session_id, session_id);
    store_relaxed(h.static_gen, 0u);
    store_relaxed(h.static_offset, kStaticOffset);
    store_relaxed(h.static_bytes_cap, layout->static_bytes_cap);
    store_relaxed(h.slots, config.slots);
    store_relaxed(h.slot_stride, layout->slot_stride);
    store_relaxed(h.frames_offset, layout->frames_offset);
    store_relaxed(h.frame_bytes_cap, config.frame_bytes_cap);
    store_relaxed(h.readers_offset, layout->readers_offset);
    store_relaxed(h.control_offset, layout->control_offset);
    store_relaxed(h.reader_slots, config.reader_slots);
    store_relaxed(h.reader_stride, kReaderStride);
    store_relaxed(h.control_stride, layout->control_stride);
    store_relaxed(h.control_per_reader, config.control_per_reader);
    store_relaxed(h.frame_seq, 0ULL);
    store_relaxed(h.last_frame_number, 0u);
    store_relaxed(h.frame_counter, 0u);

    if (!directory.empty()) {
        std::byte* area = base + kStaticOffset;
        std::memcpy(area, directory.data(), directory.size());
        store_relaxed(h.static_size, directory_size);
        store_relaxed(h.static_hash, fnv1a64(area, directory.size()));
        // Publishes the finished directory: a reader seeing 1 sees it all.
        fetch_add_seq_cst(h.static_gen, 1u);
    }

    for (uint32_t i = 0; i < config.reader_slots; ++i) {
        auto& e = *reinterpret_cast<ReaderEntry*>(base + layout->readers_offset +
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

    if (same_table) {
        // What is left are the claims and waits still in progress, at most a
        // few per entry.  More than the table can hold is a count that a
        // hostile writer or a crashed consumer left behind: start it afresh.
        for (uint32_t* count : {&h.readers_connected, &h.waiting_consumers}) {
            uint32_t left = load_relaxed(*count);
            while (left > config.reader_slots &&
                   !std::atomic_ref<uint32_t>(*count).compare_exchange_weak(
                       left, 0u, std::memory_order_seq_cst)) {
            }
        }
    }

    if (config.control_per_reader >= kRingHeadBytes) {
        for (uint32_t i = 0; i < config.reader_slots; ++i) {
            auto& ring = *reinterpret_cast<ControlRingHead*>(base + layout->control_offset +
                                                             uint64_t{layout->control_stride} * i);
            store_relaxed(ring.read_pos, 0ULL);
            store_relaxed(ring.write_pos, 0ULL);
        }
    }

    for (uint32_t i = 0; i < config.slots; ++i) {
        auto& slot = *reinterpret_cast<FrameSlotHeader*>(base + layout->frames_offset +
                                                         uint64_t{layout->slot_stride} * i);
        store_relaxed(slot.session_id, session_id);
        store_relaxed(slot.frame_id, 0ULL);
        store_relaxed(slot.sim_time, 0.0);
        store_relaxed(slot.payload_bytes, 0u);
        store_relaxed(slot.tlv_count, 0u);
        store_relaxed(slot.checksum, 0u);
    }

    frames_offset_ = layout->frames_offset;
    readers_offset_ = layout->readers_offset;
    reader_slots_ = config.reader_slots;
    claim_watch_.assign(config.reader_slots, Watch{});
    lock_watch_.assign(config.reader_slots, Watch{});
    epoch_ = next_epoch.fetch_add(1, std::memory_order_relaxed);
    session_id_ = session_id;
    created_session_ = session_id;
    // Consumers may still sleep on this word of the object's previous life:
    // wake them, so that they look at the new region now.
    futex_wake_all(&h.last_frame_number);
    return intact();
}

bool Server::resume(const ServerConfig& config, const std::vector<StreamDescriptor>& streams) {
    destroy();
    if (config.name.empty() || config.slots == 0 || config.frame_bytes_cap == 0) return false;
    const std::string directory = write_directory(streams);
    if (directory.size() > kMaxRegionBytes) return false;
    const auto directory_size = static_cast<uint32_t>(directory.size());
    if (config.static_bytes_cap != 0 && config.static_bytes_cap < directory_size) return false;
    const std::optional<Layout> layout = layout_for(config, directory_size);
    if (!layout) return false;

    auto mapping = std::make_shared<ShmMapping>();
    if (!attach_region(config.name, *mapping)) return false;
    const RegionView region = mapping->view();
    const RegionHeader& h = *region.header();
    const std::byte* area = region.span(kStaticOffset, directory_size);
    const bool same = region.size >= layout->total &&
                      load_relaxed(h.static_offset) == kStaticOffset &&
                      load_relaxed(h.static_bytes_cap) == layout->static_bytes_cap &&
                      load_relaxed(h.static_size) == directory_size &&
                      load_relaxed(h.static_gen) == (directory.empty() ? 0u : 1u) &&
                      load_relaxed(h.slots) == config.slots &&
                      load_relaxed(h.slot_stride) == layout->slot_stride &&
                      load_relaxed(h.frames_offset) == layout->frames_offset &&
                      load_relaxed(h.frame_bytes_cap) == config.frame_bytes_cap &&
                      load_relaxed(h.reader_slots) == config.reader_slots &&
                      load_relaxed(h.reader_stride) == kReaderStride &&
                      load_relaxed(h.readers_offset) == layout->readers_offset &&
                      load_relaxed(h.control_offset) == layout->control_offset &&
                      load_relaxed(h.control_stride) == layout->control_stride &&
                      load_relaxed(h.control_per_reader) == config.control_per_reader &&
                      area != nullptr && std::memcmp(area, directory.data(), directory_size) == 0;
    if (!same || mapping->damaged()) return false;
    // Resumed like a creation: only while no live publisher of another
    // process holds the region, and holding it from now on.
    LockOutcome outcome;
    std::shared_ptr<PublisherLock> lock = take_publisher_lock(mapping->fd(), config.name, outcome);
    if (!lock) {
        return fail(failure(outcome == LockOutcome::held_elsewhere ? Reason::publisher_alive
                                                                   : Reason::create_failed));
    }
    lock_ = std::move(lock);
    lock_->hand_over(mapping);
    shm_object_name(config.name, object_name_);
    object_id_of(mapping->fd(), object_id_);
    session_id_ = created_session_ = load_relaxed(h.session_id);
    mapping_ = std::move(mapping);
    header_ = reinterpret_cast<RegionHeader*>(mapping_->base());
    frames_offset_ = layout->frames_offset;
    readers_offset_ = layout->readers_offset;
    reader_slots_ = config.reader_slots;
    claim_watch_.assign(config.reader_slots, Watch{});
    lock_watch_.assign(config.reader_slots, Watch{});
    epoch_ = next_epoch.fetch_add(1, std::memory_order_relaxed);
    return intact();
}

}  // namespace zelk
