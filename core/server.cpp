#include "server.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "atomic.hpp"
#include "checksum.hpp"
#include "clock.hpp"
#include "control_ring.hpp"
#include "frame_format.hpp"
#include "futex.hpp"
#include "process.hpp"
#include "reader_table.hpp"

namespace zelk {

namespace {

std::atomic<uint64_t> next_epoch{1};

bool overlap(const void* a, size_t a_size, const void* b, size_t b_size) {
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + b_size && b0 < a0 + a_size;
}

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
    uint32_t static_cap = config.static_bytes_cap;
    if (static_cap == 0) {
        static_cap = directory_size;
    } else if (static_cap < directory_size) {
        return fail(failure(Reason::invalid_layout, directory_size,
                            "static_bytes_cap is smaller than the stream directory"));
    }

    const std::optional<Layout> layout =
        compute_layout(config.slots, config.reader_slots, static_cap, config.frame_bytes_cap,
                       config.control_per_reader);
    if (!layout) return fail(too_large);

    // Before the object is sized or written: refuse one that another user
    // owns or that a live publisher of another process holds.
    Failure refusal;
    const auto take_lock = [&](int fd) {
        struct stat st {};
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
        Failure f = failure(Reason::create_failed);
        if (e == ENOSPC || e == ENOMEM || e == EFBIG) f.error = Reason::no_memory;
        if (e == EACCES || e == EPERM) f.error = Reason::no_access;
        f.system_error = e;
        f.declared_size = layout->total;
        return fail(f);
    }
    mapping_ = std::move(mapping);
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

bool Server::intact() {
    if (mapping_ == nullptr || !mapping_->damaged()) return true;
    destroy();
    return fail(failure(Reason::shrank));
}

void Server::destroy() {
    header_ = nullptr;
    frames_offset_ = 0;
    readers_offset_ = 0;
    reader_slots_ = 0;
    epoch_ = 0;
    session_id_ = 0;
    claim_watch_.clear();
    lock_watch_.clear();
    // Loaned views may still hold a share of the mapping.  Writes through
    // them must not reach the region once this Server has let go of it (it
    // may be re-created with another layout under the same name): they go to
    // private memory instead.
    if (mapping_ && mapping_.use_count() > 1) mapping_->detach_from_object();
    mapping_.reset();
    lock_.reset();
}

bool Server::owns_region() {
    if (header_ == nullptr) return false;
    const bool own = load_relaxed(header_->session_id) == session_id_;
    if (!intact()) return false;  // shrank under the mapping: let go of it
    if (own) return true;
    lock_.reset();  // the Server that took the region over holds it now
    return false;
}

bool Server::taken_over() {
    // owns_region() lets go of a region that shrank, with its own reason.
    return header_ == nullptr ? false : fail(failure(Reason::taken_over));
}

bool Server::may_write(const FrameHandle& frame) {
    if (header_ == nullptr) return fail(failure(Reason::not_open));
    if (!owns_region()) return taken_over();
    if (!owns(frame)) {
        return fail(failure(frame.slot == nullptr ? Reason::not_open : Reason::stale_handle));
    }
    return true;
}

bool Server::unlink() {
    last_error_ = {};
    if (object_name_.empty() || created_session_ == 0) return fail(failure(Reason::not_open));
    if (header_ != nullptr && !owns_region()) return taken_over();
    // The name is removed only while it still leads to the object this
    // Server created, holding the session this Server wrote.
    const int fd = ::shm_open(object_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return fail(failure(Reason::not_own_name));
    ObjectId id;
    uint64_t session = 0;
    const bool same = object_id_of(fd, id) && id == object_id_ &&
                      ::pread(fd, &session, sizeof session, offsetof(RegionHeader, session_id)) ==
                          ssize_t(sizeof session);
    ::close(fd);
    if (!same) return fail(failure(Reason::not_own_name));
    if (session != created_session_) return fail(failure(Reason::taken_over));
    if (::shm_unlink(object_name_.c_str()) != 0) {
        Failure f = failure(errno == ENOENT ? Reason::not_own_name : Reason::no_access);
        f.system_error = errno;
        return fail(f);
    }
    return true;
}

FrameHandle Server::begin_frame() {
    const FrameHandle frame = begin_frame_in_place();
    if (!intact()) return FrameHandle{};
    return frame;
}

FrameHandle Server::begin_frame_in_place() {
    FrameHandle frame;
    last_error_ = {};
    if (header_ == nullptr) {
        fail(failure(Reason::not_open));
        return frame;
    }
    if (!owns_region()) {
        taken_over();
        return frame;
    }
    RegionHeader& h = *header_;
    const uint32_t previous = fetch_add_seq_cst(h.frame_counter, 1u);
    // Release: a reader that sees any record of this frame in the slot also
    // sees the counter that says the slot is being rewritten.
    std::atomic_thread_fence(std::memory_order_release);
    // The geometry comes from the live header; a header rewritten by another
    // publisher must not send the frame outside this mapping.
    const uint32_t slots = load_relaxed(h.slots);
    const uint32_t stride = load_relaxed(h.slot_stride);
    const uint32_t capacity = load_relaxed(h.frame_bytes_cap);
    if (slots == 0) return frame;
    const WriterSlot choice = writer_slot_choice(previous, slots);
    const uint64_t offset = slot_offset(frames_offset_, stride, choice.index);
    std::byte* slot = view().span(offset, uint64_t{kSlotHeaderBytes} + capacity, 8);
    if (slot == nullptr) return frame;
    frame.slot = slot;
    frame.payload = slot + kSlotHeaderBytes;
    frame.capacity = capacity;
    frame.frame_number = choice.frame_number;
    frame.slots = slots;
    frame.epoch = epoch_;
    return frame;
}

bool Server::append_stream(FrameHandle& frame, uint32_t stream_id, const void* data, size_t size,
                           uint32_t elem_count) {
    last_error_ = {};
    if (!may_write(frame)) return false;
    const uint64_t record = frame_record_size(size);
    if (size > frame.capacity || frame.bytes_used + record > frame.capacity) {
        return fail(failure(Reason::frame_full, size));
    }
    std::byte* at = frame.payload + frame.bytes_used;
    const auto n = static_cast<uint32_t>(size);
    const bool chained = frame.hashed_bytes == frame.bytes_used;
    // The copy that hashes as it goes costs about what the checksum alone
    // does (on one thread as on several), so it saves the copy.
    if (chained && !overlap(data, size, at, record)) {
        write_frame_head(at, stream_id, elem_count, n);
        uint64_t h = fnv1a64(at, rec::kData, frame.hash_state);
        h = fnv1a64_copy(at + rec::kData, data, size, h);
        // The padding is not written: it is hashed as the slot holds it.
        h = fnv1a64(at + rec::kData + size, record - rec::kData - size, h);
        frame.hash_state = h;
        frame.hashed_bytes = frame.bytes_used + static_cast<uint32_t>(record);
    } else {
        // Left to publication.  The data may lie in this slot (a view of an
        // earlier frame), so it is moved before the head is written.
        if (size != 0) std::memmove(at + rec::kData, data, size);
        write_frame_head(at, stream_id, elem_count, n);
    }
    if (!intact()) return false;
    frame.bytes_used += static_cast<uint32_t>(record);
    frame.stream_count += 1;
    return true;
}

std::byte* Server::loan_stream(FrameHandle& frame, uint32_t stream_id, size_t size,
                               uint32_t elem_count) {
    last_error_ = {};
    if (!may_write(frame)) return nullptr;
    const uint64_t record = frame_record_size(size);
    if (size > frame.capacity || frame.bytes_used + record > frame.capacity) {
        fail(failure(Reason::frame_full, size));
        return nullptr;
    }
    std::byte* at = frame.payload + frame.bytes_used;
    write_frame_head(at, stream_id, elem_count, static_cast<uint32_t>(size));
    if (!intact()) return nullptr;
    // hashed_bytes stays: this record and all after it are hashed when the
    // frame is published, as their bytes then stand.
    frame.bytes_used += static_cast<uint32_t>(record);
    frame.stream_count += 1;
    return at + rec::kData;
}

bool Server::publish_frame(FrameHandle& frame, double sim_time) {
    last_error_ = {};
    if (!may_write(frame)) return false;
    if (frame.capacity < frame.bytes_used) return fail(failure(Reason::frame_full));
    const uint64_t h = fnv1a64(frame.payload + frame.hashed_bytes,
                               frame.bytes_used - frame.hashed_bytes, frame.hash_state);
    // The hash may have run without the interpreter lock, long enough for
    // another thread's Server to take the region over: look again.
    if (!owns_region()) return taken_over();
    publish_slot(*header_, *reinterpret_cast<FrameSlotHeader*>(frame.slot), frame.bytes_used,
                 frame.stream_count, sim_time, frame.frame_number, fold32(h), frame.published);
    frame.published = true;
    return intact();
}

bool Server::owns(const FrameHandle& frame) const {
    if (frame.slot == nullptr || header_ == nullptr || frame.epoch != epoch_) return false;
    // The frame begun `slots` frames after this one took the same slot.
    // Relaxed: frame_counter is changed only by this publisher's own begins,
    // which this thread made before.
    return load_relaxed(header_->frame_counter) - frame.frame_number < frame.slots;
}

PayloadPublish Server::publish_payload(const void* payload, uint32_t bytes, uint32_t tlv_count,
                                       double sim_time, uint32_t checksum) {
    if (header_ == nullptr || bytes > load_relaxed(header_->frame_bytes_cap)) {
        return PayloadPublish::refused;
    }
    // Checked before anything is written, so that a frame that fails leaves
    // the region as it was: no slot begun, the latest frame still readable.
    const auto source = static_cast<const std::byte*>(payload);
    const uint32_t sum = frame_checksum(source, bytes);
    if (sum != checksum) return PayloadPublish::checksum_mismatch;
    FrameHandle frame = begin_frame();
    // begin_frame read the capacity again from the live header.
    if (!owns(frame) || bytes > frame.capacity) return PayloadPublish::refused;
    std::memcpy(frame.payload, source, bytes);
    publish_slot(*header_, *reinterpret_cast<FrameSlotHeader*>(frame.slot), bytes, tlv_count,
                 sim_time, frame.frame_number, sum);
    return intact() ? PayloadPublish::published : PayloadPublish::refused;
}

PayloadPublish Server::relay_payload(const void* payload, uint32_t bytes, uint32_t tlv_count,
                                     double sim_time, uint32_t checksum) {
    if (header_ == nullptr || bytes > load_relaxed(header_->frame_bytes_cap)) {
        return PayloadPublish::refused;
    }
    // Relaxed: this Server is the one writer of both words; another writer
    // would break the region for its readers anyway.
    const uint32_t latest = load_relaxed(header_->last_frame_number);
    const uint32_t counter = load_relaxed(header_->frame_counter);
    // Frame counter + 1 goes into the latest frame's slot when it is
    // `slots` frames past it: that slot must not be written before the check.
    if (latest != 0 && counter + 1 - latest >= load_relaxed(header_->slots)) {
        return publish_payload(payload, bytes, tlv_count, sim_time, checksum);
    }
    FrameHandle frame = begin_frame();
    if (!owns(frame) || bytes > frame.capacity) return PayloadPublish::refused;
    const uint32_t sum = fold32(fnv1a64_copy(frame.payload, payload, bytes));
    if (!intact()) return PayloadPublish::refused;
    if (sum != checksum) return PayloadPublish::checksum_mismatch;
    publish_slot(*header_, *reinterpret_cast<FrameSlotHeader*>(frame.slot), bytes, tlv_count,
                 sim_time, frame.frame_number, sum);
    return intact() ? PayloadPublish::published : PayloadPublish::refused;
}

bool Server::resume(const ServerConfig& config, const std::vector<StreamDescriptor>& streams) {
    destroy();
    if (config.name.empty() || config.slots == 0 || config.frame_bytes_cap == 0) return false;
    const std::string directory = write_directory(streams);
    if (directory.size() > kMaxRegionBytes) return false;
    const auto directory_size = static_cast<uint32_t>(directory.size());
    const uint32_t static_cap =
        config.static_bytes_cap == 0 ? directory_size : config.static_bytes_cap;
    if (static_cap < directory_size) return false;
    const std::optional<Layout> layout =
        compute_layout(config.slots, config.reader_slots, static_cap, config.frame_bytes_cap,
                       config.control_per_reader);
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
    if (!intact()) return {};
    return messages;
}

std::vector<ReaderSnapshot> Server::snapshot_readers() {
    if (header_ == nullptr) return {};
    const RegionView region = view();
    std::vector<ReaderSnapshot> readers;
    readers.reserve(reader_slots_);
    for (uint32_t i = 0; i < reader_slots_; ++i) {
        const ReaderEntry* e = reader_entry_at(region, readers_offset_, kReaderStride, i);
        if (e == nullptr) break;  // never: the creation placed the table inside the mapping
        readers.push_back(snapshot_of(*e));
    }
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
    // The table as this publisher created it, whatever the header says now.
    const uint32_t count = std::min<uint64_t>(reader_slots_, claim_watch_.size());
    for (uint32_t i = 0; i < count; ++i) {
        ReaderEntry* entry = reader_entry_at(region, readers_offset_, kReaderStride, i);
        if (entry == nullptr) break;  // never: the creation placed the table inside the mapping
        reap_entry(i, *entry, now, timeout, reaped);
    }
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

const StreamDescriptor* Server::stream(uint32_t id) const {
    if (header_ == nullptr) return nullptr;
    for (const StreamDescriptor& s : streams_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

std::optional<HeaderReport> Server::header_info() {
    if (header_ == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*header_);
    if (!intact()) return std::nullopt;
    return report;
}

}  // namespace zelk
