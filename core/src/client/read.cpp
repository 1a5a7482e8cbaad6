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

    // Under Verification::sequence the test after the walk below is the
    // whole verification.
    const bool hashed = verification_ == Verification::checksum;
    const uint32_t sum = hashed ? frame_checksum(payload, payload_bytes) : 0;
    const uint32_t checksum = hashed ? load_relaxed(slot.checksum) : 0;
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

}  // namespace zelk
