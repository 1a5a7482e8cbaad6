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
    object_name_ = display_object_name(name);
    auto mapping = std::make_shared<ShmMapping>();
    last_error_ = attach_region(name, *mapping);
    if (!last_error_) return false;
    object_id_of(mapping->fd(), object_id_);
    mapping_ = std::move(mapping);
    next_follow_check_ = steady_now_ns() + kFollowInterval;
    claim_reader_slot_unguarded();
    load_directory_unguarded();
    last_error_ = {};
    return intact();
}

void Client::close() {
    detach();
    directory_loaded_ = false;
}

bool Client::publisher_alive() {
    if (!mapping_) return fail(failure(Reason::not_open));
    if (region_publisher_alive(mapping_->fd(), *header())) return true;
    const bool followed = follow(true);
    if (!intact()) return false;  // the reason is that the object shrank
    if (followed && region_publisher_alive(mapping_->fd(), *header())) return true;
    return fail(failure(Reason::no_publisher));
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
    claim_reader_slot_unguarded();
    load_directory_unguarded();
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
        if (!name_leads_elsewhere()) return false;
    }
    if (reattach()) return true;
    if (grown) next_grow_attempt_ = t + kFollowInterval;
    return false;
}

bool Client::name_leads_elsewhere() const { return names_another_object(object_name_, object_id_); }

std::optional<CreationParams> Client::creation_params() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    const CreationParams p{load_relaxed(h->session_id),
                           load_relaxed(h->static_gen),
                           load_relaxed(h->slots),
                           load_relaxed(h->reader_slots),
                           load_relaxed(h->static_bytes_cap),
                           load_relaxed(h->frame_bytes_cap),
                           load_relaxed(h->control_per_reader)};
    if (!intact()) return std::nullopt;
    return p;
}

bool Client::region_changed(const CreationParams& since) {
    const RegionHeader* h = header();
    if (h == nullptr) return true;
    const bool in_place = load_relaxed(h->session_id) != since.session_id ||
                          load_relaxed(h->static_gen) != since.static_gen;
    if (!intact()) return true;  // let go meanwhile
    return in_place || name_leads_elsewhere();
}

uint32_t Client::latest_frame_number() {
    const RegionHeader* h = header();
    if (h == nullptr) return 0;
    // Acquire: pairs with the publisher's release store of the number.
    const uint32_t number = load_acquire(h->last_frame_number);
    return intact() ? number : 0;
}

bool Client::header_is_valid() const {
    const RegionHeader* h = header();
    return h != nullptr && header_identity_ok(*h) && header_layout_ok(*h);
}

bool Client::claim_reader_slot() {
    const bool claimed = claim_reader_slot_unguarded();
    return intact() && claimed;
}

bool Client::claim_reader_slot_unguarded() {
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
        lock_entry(e, id);
        claimed = true;
        return false;
    });
    return claimed;
}

void Client::lock_entry(ReaderEntry& e, uint64_t id) {
    const auto offset = uint64_t(reinterpret_cast<std::byte*>(&e) - view().base);
    entry_lock_ = take_entry_lock(mapping_->fd(), object_name_, offset, sizeof(ReaderEntry));
    // Release: whoever reads this id here finds the lock already taken.  A
    // holder that could not take it (a former holder that has not noticed
    // losing the entry still holds it) leaves the word alone: it names
    // nobody alive, and the entry is reaped by its heartbeat.
    if (entry_lock_) store_release(e.lock_owner, id);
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
    entry_lock_.reset();  // the entry's next holder may take it
    return nullptr;
}

ReaderEntry* Client::entry_for_write() {
    if (reader_slot_ < 0) return nullptr;
    if (ReaderEntry* e = own_entry()) return e;
    return claim_reader_slot_unguarded() ? own_entry() : nullptr;
}

void Client::release_reader_slot() {
    RegionHeader* h = header();
    if (ReaderEntry* e = own_entry()) release_entry(*h, *e, reader_id_);
    // Let go only once the entry is free: a lock gone while the entry still
    // shows this client's id would read as a dead holder.
    entry_lock_.reset();
    reader_slot_ = -1;
    reader_id_ = 0;
}

bool Client::load_directory() {
    const bool loaded = load_directory_unguarded();
    return intact() && loaded;
}

bool Client::load_directory_unguarded() {
    directory_loaded_ = false;
    last_error_ = {};
    if (!mapping_) return fail(failure(Reason::not_open));
    if (!header_is_valid()) return fail(failure(Reason::not_region));
    const RegionHeader& h = *header();
    const uint64_t session = load_relaxed(h.session_id);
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
    directory_.session_id = session;
    directory_.static_hash = load_relaxed(h.static_hash);
    directory_.static_gen = gen;
    directory_.static_size = size;
    directory_.streams = read_directory(area, size);
    ++directory_version_;
    // Acquire: the directory bytes above were read before the generation is
    // read again, so a change during the copy is seen.  The generation alone
    // cannot tell a creation that ran meanwhile (it ends at 1 again): the
    // header is checked again too.
    std::atomic_thread_fence(std::memory_order_acquire);
    directory_loaded_ = load_relaxed(h.static_gen) == gen &&
                        load_relaxed(h.session_id) == session && header_is_valid();
    if (!directory_loaded_) {
        return fail(failure(Reason::invalid_layout, 0, "the stream directory changed while read"));
    }
    return true;
}

const std::vector<StreamDescriptor>& Client::streams() {
    if (!directory_loaded_) load_directory();
    return directory_.streams;
}

bool Client::send_control(uint32_t type, const void* data, size_t size) {
    const bool sent = send_control_unguarded(type, data, size);
    return intact() && sent;
}

bool Client::send_control_unguarded(uint32_t type, const void* data, size_t size) {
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
    if (reader_slot_ < 0 && !claim_reader_slot_unguarded()) return table_full();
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

std::optional<HeaderReport> Client::header_info() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*h);
    if (!intact()) return std::nullopt;
    return report;
}

}  // namespace zelk
