#include "client.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "atomic.hpp"
#include "checksum.hpp"
#include "clock.hpp"
#include "control_ring.hpp"
#include "frame_format.hpp"
#include "futex.hpp"
#include "process.hpp"
#include "reader_table.hpp"
#include "worker_pool.hpp"

namespace zelk {

namespace {
// Numbers the Clients of this process, for their ring writer keys.
std::atomic<uint32_t> next_writer_number{1};
}  // namespace

Client::Client() {
    // Relaxed: only uniqueness matters.  0 is skipped so that no key is 0.
    do {
        writer_number_ = next_writer_number.fetch_add(1, std::memory_order_relaxed);
    } while (writer_number_ == 0);
}

void Client::detach() {
    release_reader_slot();
    // Views handed out may keep the memory mapped for a long time; they need
    // no descriptor, so none stays open on their account.
    if (mapping_) mapping_->close_descriptor();
    mapping_.reset();
}

bool Client::intact() {
    if (!mapping_ || !mapping_->damaged()) return true;
    detach();
    directory_loaded_ = false;
    return fail(failure(Reason::shrank));
}

bool Client::open(std::string_view name) {
    detach();
    last_error_ = {};
    object_name_.clear();
    object_id_ = {};
    returned_frame_id_ = returned_session_ = 0;
    if (!shm_object_name(name, object_name_)) {
        object_name_ = "/" + std::string(name.substr(0, name.find('\0'))) + "\\0...";
    }
    auto mapping = std::make_shared<ShmMapping>();
    last_error_ = attach_region(name, *mapping);
    if (!last_error_) return false;
    object_id_of(mapping->fd(), object_id_);
    mapping_ = std::move(mapping);
    next_follow_check_ = steady_now_ns() + kFollowInterval;
    claim_reader_slot_in_place();
    load_directory_in_place();
    last_error_ = {};
    return intact();
}

void Client::close() {
    detach();
    directory_loaded_ = false;
}

bool Client::publisher_alive() {
    if (!mapping_) return fail(failure(Reason::not_open));
    if (publisher_lock_held(mapping_->fd())) return true;
    return follow(true) && intact() && publisher_lock_held(mapping_->fd());
}

bool Client::reattach() {
    auto mapping = std::make_shared<ShmMapping>();
    if (!attach_region(object_name_, *mapping)) return false;
    ObjectId id;
    object_id_of(mapping->fd(), id);
    // A wait in flight counts no more in the old region, and cancel_waits()
    // no longer wakes through the old mapping (the caller points it anew).
    leave_waiting();
    set_wake_word(nullptr);
    release_reader_slot();
    // The old mapping lives on only for the views over it: no descriptor.
    mapping_->close_descriptor();
    mapping_ = std::move(mapping);
    object_id_ = id;
    returned_frame_id_ = returned_session_ = 0;
    claim_reader_slot_in_place();
    load_directory_in_place();
    return true;
}

bool Client::follow(bool now) {
    if (!mapping_) return false;
    const RegionHeader* h = header();
    // Grown in place: the live header declares more than is mapped.
    const bool grown =
        h != nullptr && header_identity_ok(*h) && header_region_size(*h) > mapping_->size();
    const uint64_t t = steady_now_ns();
    // A grown region is mapped again at once, the name checked at a bounded
    // rate; a growth that failed to attach (a header declaring more than the
    // object holds) is tried again at that rate too.
    const bool try_grow = grown && t >= next_grow_attempt_;
    const bool try_name = !grown && (now || t >= next_follow_check_);
    if (!try_grow && !try_name) return false;
    if (try_name) {
        next_follow_check_ = t + kFollowInterval;
        // Created anew: the name leads to another object than the mapped one.
        const int fd = ::shm_open(object_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) return false;
        ObjectId id;
        const bool other = object_id_of(fd, id) && !(id == object_id_);
        ::close(fd);
        if (!other) return false;
    }
    if (reattach()) return true;
    if (grown) next_grow_attempt_ = t + kFollowInterval;
    return false;
}

bool Client::header_is_valid() const {
    const RegionHeader* h = header();
    return h != nullptr && header_identity_ok(*h) && header_layout_ok(*h);
}

bool Client::claim_reader_slot() {
    const bool claimed = claim_reader_slot_in_place();
    return intact() && claimed;
}

bool Client::claim_reader_slot_in_place() {
    RegionHeader* h = header();
    if (h == nullptr) return false;
    bool claimed = false;
    for_each_entry(view(), *h, load_relaxed(h->readers_offset), [&](uint32_t i, ReaderEntry& e) {
        if (!try_take_entry(e)) return true;
        uint64_t id = make_identifier(steady_now_ns());
        if (id == 0) id = 1;  // 0 marks a free entry
        if (!complete_claim(*h, e, id, steady_now_ns())) return true;
        reader_slot_ = static_cast<int32_t>(i);
        reader_id_ = id;
        claim_pid_ = current_pid();
        claimed = true;
        return false;
    });
    return claimed;
}

ReaderEntry* Client::own_entry() {
    RegionHeader* h = header();
    if (h == nullptr || reader_slot_ < 0) return nullptr;
    ReaderEntry* e = reader_entry_at(view(), load_relaxed(h->readers_offset),
                                     load_relaxed(h->reader_stride), uint32_t(reader_slot_));
    // A Client inherited through fork() holds its parent's entry: the child
    // forgets it without writing, and claims its own when it needs one.
    if (e != nullptr && claim_pid_ == current_pid() && entry_held_by(*e, reader_id_)) return e;
    reader_slot_ = -1;
    reader_id_ = 0;
    return nullptr;
}

ReaderEntry* Client::entry_for_write() {
    if (reader_slot_ < 0) return nullptr;
    if (ReaderEntry* e = own_entry()) return e;
    return claim_reader_slot_in_place() ? own_entry() : nullptr;
}

void Client::release_reader_slot() {
    RegionHeader* h = header();
    if (ReaderEntry* e = own_entry()) release_entry(*h, *e, reader_id_);
    reader_slot_ = -1;
    reader_id_ = 0;
}

bool Client::load_directory() {
    const bool loaded = load_directory_in_place();
    return intact() && loaded;
}

bool Client::load_directory_in_place() {
    directory_loaded_ = false;
    last_error_ = {};
    if (!mapping_) return fail(failure(Reason::not_open));
    if (!header_is_valid()) return fail(failure(Reason::not_region));
    const RegionHeader& h = *header();
    // Acquire: pairs with the creator's raise of static_gen, so a generation
    // of 1 comes with the finished directory, static_size and static_hash.
    const uint32_t gen = load_acquire(h.static_gen);
    const uint32_t offset = load_relaxed(h.static_offset);
    const uint32_t size = load_relaxed(h.static_size);
    const std::byte* area = view().span(offset, size);
    if (area == nullptr) {
        return fail(
            failure(Reason::invalid_layout, 0, "the stream directory lies outside the region"));
    }
    directory_.session_id = load_relaxed(h.session_id);
    directory_.static_hash = load_relaxed(h.static_hash);
    directory_.static_gen = gen;
    directory_.static_size = size;
    directory_.streams = read_directory(area, size);
    ++directory_version_;
    // Acquire: the directory bytes above were read before the generation is
    // read again, so a change during the copy is seen.
    std::atomic_thread_fence(std::memory_order_acquire);
    directory_loaded_ = load_relaxed(h.static_gen) == gen;
    if (!directory_loaded_) {
        return fail(failure(Reason::invalid_layout, 0, "the stream directory changed while read"));
    }
    return true;
}

const std::vector<StreamDescriptor>& Client::streams() {
    if (!directory_loaded_) load_directory();
    return directory_.streams;
}

bool Client::read_latest_frame(FrameView& frame) {
    last_error_ = {};
    if (!mapping_) return fail(failure(Reason::not_open));
    uint64_t session = 0;
    const bool read = read_latest_frame_in_place(frame, session);
    if (!intact()) {
        frame.streams.clear();
        return false;
    }
    const RegionHeader* h = header();
    if (read && (frame.frame_id != returned_frame_id_ || session != returned_session_)) {
        // A region created again in place brings its own directory.
        if (session != directory_.session_id ||
            load_relaxed(h->static_gen) != directory_.static_gen) {
            load_directory_in_place();
            last_error_ = {};
        }
        returned_frame_id_ = frame.frame_id;
        returned_session_ = session;
        return true;
    }
    // Nothing new here: the publisher may have moved on to a larger or
    // another region.
    if (mapping_ && follow()) {
        last_error_ = {};
        if (!read_latest_frame_in_place(frame, session) || !intact()) {
            frame.streams.clear();
            return false;
        }
        returned_frame_id_ = frame.frame_id;
        returned_session_ = session;
        return true;
    }
    if (!read) {
        frame.streams.clear();
        return false;
    }
    last_error_ = {};
    return true;
}

bool Client::read_latest_frame_in_place(FrameView& frame, uint64_t& session) {
    frame.streams.clear();
    if (!header_is_valid()) return fail(failure(Reason::not_region));
    const RegionView region = view();
    RegionHeader& h = *header();
    const uint32_t slots = load_relaxed(h.slots);
    // Acquire: the slot was stamped before last_frame_number named it.
    const uint32_t number = load_acquire(h.last_frame_number);
    uint32_t index;
    if (!reader_slot_choice(number, slots, index)) return fail(failure(Reason::no_frame));

    const uint64_t offset =
        slot_offset(load_relaxed(h.frames_offset), load_relaxed(h.slot_stride), index);
    std::byte* slot_bytes = region.span(offset, kSlotHeaderBytes, 8);
    if (slot_bytes == nullptr) return fail(failure(Reason::frame_unverified));
    auto& slot = *reinterpret_cast<FrameSlotHeader*>(slot_bytes);
    // Acquire: the frame_id is read before the rest of the slot header, and
    // the stores of the publication that stored it are visible.  0 means a
    // republication is rewriting the header.
    const uint64_t frame_id = load_acquire(slot.frame_id);
    if (frame_id == 0) return false;
    const uint32_t payload_bytes = load_relaxed(slot.payload_bytes);
    if (payload_bytes == 0) return fail(failure(Reason::no_frame));
    if (payload_bytes > load_relaxed(h.frame_bytes_cap)) {
        return fail(failure(Reason::frame_unverified));
    }
    const std::byte* payload = region.span(offset + kSlotHeaderBytes, payload_bytes);
    if (payload == nullptr) return fail(failure(Reason::frame_unverified));
    session = load_relaxed(slot.session_id);
    // A slot of an earlier session: nothing published since the creation.
    if (session != load_relaxed(h.session_id)) return fail(failure(Reason::no_frame));

    const uint32_t sum = frame_checksum(payload, payload_bytes);
    const uint32_t checksum = load_relaxed(slot.checksum);
    if (ReaderEntry* e = entry_for_write()) {
        store_relaxed(e->last_frame_seen, frame_id);
        store_relaxed(e->heartbeat, steady_now_ns());
    }
    if (sum != checksum) return fail(failure(Reason::frame_unverified));

    walk_frame_records(payload, payload_bytes, [&](const FrameRecord& r) {
        frame.streams.push_back(
            StreamView{r.stream_id, payload + r.data_offset, r.data_bytes, r.elem_count});
        return true;
    });
    frame.frame_id = frame_id;
    frame.sim_time = load_relaxed(slot.sim_time);
    frame.payload_bytes = payload_bytes;
    frame.tlv_count = load_relaxed(slot.tlv_count);

    // The checksum proved the payload whole only at the moment it was
    // compared.  If the publisher has since begun a frame in this slot, the
    // records walked above may already belong to another frame; if it has
    // published the slot again, the header read above may mix two
    // publications (a republication stores frame_id 0 before it rewrites
    // the header, and a new frame_id after).  Either way: no frame rather
    // than a mixed one.  The acquire fence keeps every read above before the
    // counter and the frame_id are read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_relaxed(h.frame_counter) - number >= slots ||
        load_relaxed(slot.frame_id) != frame_id ||
        load_relaxed(slot.payload_bytes) != payload_bytes) {
        frame.streams.clear();
        return fail(failure(Reason::frame_unverified));
    }
    return true;
}

CopyResult Client::copy_latest_frame(uint64_t newer_than, FrameCopy& meta,
                                     const std::function<std::byte*(uint32_t)>& place) {
    const CopyResult r = copy_latest_frame_in_place(newer_than, meta, place);
    return intact() ? r : CopyResult::none;
}

CopyResult Client::copy_latest_frame_in_place(uint64_t newer_than, FrameCopy& meta,
                                              const std::function<std::byte*(uint32_t)>& place) {
    if (!header_is_valid()) return CopyResult::none;
    const RegionView region = view();
    RegionHeader& h = *header();
    const uint32_t slots = load_relaxed(h.slots);
    // Acquire: the slot was stamped before last_frame_number named it.
    const uint32_t number = load_acquire(h.last_frame_number);
    uint32_t index;
    if (!reader_slot_choice(number, slots, index)) return CopyResult::none;

    const uint64_t offset =
        slot_offset(load_relaxed(h.frames_offset), load_relaxed(h.slot_stride), index);
    std::byte* slot_bytes = region.span(offset, kSlotHeaderBytes, 8);
    if (slot_bytes == nullptr) return CopyResult::none;
    auto& slot = *reinterpret_cast<FrameSlotHeader*>(slot_bytes);
    const uint64_t frame_id = load_relaxed(slot.frame_id);
    if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
    if (frame_id == 0 || frame_id <= newer_than) return CopyResult::none;

    meta.session_id = load_relaxed(slot.session_id);
    meta.frame_id = frame_id;
    meta.payload_bytes = load_relaxed(slot.payload_bytes);
    meta.tlv_count = load_relaxed(slot.tlv_count);
    meta.sim_time = load_relaxed(slot.sim_time);
    meta.checksum = load_relaxed(slot.checksum);
    if (meta.payload_bytes == 0 || meta.payload_bytes > load_relaxed(h.frame_bytes_cap) ||
        meta.session_id != load_relaxed(h.session_id)) {
        return CopyResult::overtaken;
    }
    const std::byte* payload = region.span(offset + kSlotHeaderBytes, meta.payload_bytes);
    if (payload == nullptr) return CopyResult::none;
    std::byte* copy = place(meta.payload_bytes);
    if (copy == nullptr) return CopyResult::none;
    std::memcpy(copy, payload, meta.payload_bytes);
    if (ReaderEntry* e = entry_for_write()) store_relaxed(e->last_frame_seen, frame_id);

    // Acquire: the copy and the fields above were read before the counter
    // and the frame_id are read again.  The publisher raises the counter,
    // then fences (release), before it writes into a slot, so a copy that
    // saw any byte of a later frame sees the raised counter here.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_relaxed(h.frame_counter) - number >= slots ||
        load_relaxed(slot.frame_id) != frame_id) {
        return CopyResult::overtaken;
    }
    return CopyResult::copied;
}

bool Client::send_control(uint32_t type, const void* data, size_t size) {
    const bool sent = send_control_in_place(type, data, size);
    return intact() && sent;
}

bool Client::send_control_in_place(uint32_t type, const void* data, size_t size) {
    last_error_ = {};
    // Type 0 marks padding: the publisher would drop it without a word.
    if (type == 0) return fail(failure(Reason::reserved_type));
    RegionHeader* h = header();
    if (h == nullptr) return fail(failure(Reason::not_open));
    if (ring_capacity(load_relaxed(h->control_per_reader)) == 0) {
        return fail(failure(Reason::no_control));
    }
    const auto table_full = [&] {
        return fail(failure(Reason::reader_table_full, load_relaxed(h->reader_slots)));
    };
    if (reader_slot_ < 0 && !claim_reader_slot_in_place()) return table_full();
    ReaderEntry* e = entry_for_write();
    if (e == nullptr) return table_full();
    store_relaxed(e->heartbeat, steady_now_ns());
    const ControlRing ring =
        control_ring_at(view(), load_relaxed(h->control_offset), load_relaxed(h->control_stride),
                        load_relaxed(h->control_per_reader), uint32_t(reader_slot_));
    if (ring.head == nullptr) return fail(failure(Reason::no_control));
    if (ring_record_size(size) > ring.cap) return fail(failure(Reason::message_too_large, size));
    // One writer per ring: the entry's holder can change under a writer that
    // was reaped and still runs, so the ring is written under its lock, and
    // only while this client still holds the entry.  A writer that was reaped
    // after this test finishes its record before the next holder can write.
    const uint64_t key = (uint64_t{current_pid()} << 32) | writer_number_;
    if (!lock_ring(*e, key)) return fail(failure(Reason::ring_busy));
    const bool held = entry_held_by(*e, reader_id_);
    const bool sent = held && ring_write(ring, type, data, size);
    unlock_ring(*e, key);
    if (!held) return fail(failure(Reason::ring_busy));
    if (!sent) return fail(failure(Reason::ring_full));
    return true;
}

std::optional<Client::Latest> Client::peek_latest() const {
    if (!header_is_valid()) return std::nullopt;
    const RegionHeader& h = *header();
    // Acquire: the slot was stamped before last_frame_number named it.
    const uint32_t number = load_acquire(h.last_frame_number);
    uint32_t index;
    if (!reader_slot_choice(number, load_relaxed(h.slots), index)) return std::nullopt;
    const uint64_t offset =
        slot_offset(load_relaxed(h.frames_offset), load_relaxed(h.slot_stride), index);
    const std::byte* slot_bytes = view().span(offset, kSlotHeaderBytes, 8);
    if (slot_bytes == nullptr) return std::nullopt;
    const auto& slot = *reinterpret_cast<const FrameSlotHeader*>(slot_bytes);
    Latest latest{load_relaxed(slot.session_id), load_relaxed(slot.frame_id),
                  load_relaxed(slot.payload_bytes)};
    if (latest.payload_bytes == 0 || latest.payload_bytes > load_relaxed(h.frame_bytes_cap) ||
        latest.session_id != load_relaxed(h.session_id))
        return std::nullopt;
    return latest;
}

uint64_t Client::latest_frame_id() {
    const std::optional<Latest> latest = peek_latest();
    return intact() && latest ? latest->frame_id : 0;
}

uint32_t Client::latest_payload_bytes() {
    const std::optional<Latest> latest = peek_latest();
    return intact() && latest ? latest->payload_bytes : 0;
}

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
            if (read_latest_frame_in_place(frame, session) &&
                is_newer(options, session, frame.frame_id) && !mapping_->damaged()) {
                returned_session_ = session;
                returned_frame_id_ = frame.frame_id;
                note_arrival(session, frame.frame_id, frame.payload_bytes, waited);
                return WaitResult::frame;
            }
            frame.streams.clear();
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

std::optional<HeaderReport> Client::header_info() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*h);
    if (!intact()) return std::nullopt;
    return report;
}

}  // namespace zelk
