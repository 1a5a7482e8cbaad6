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
#include "region/latest_slot.hpp"

namespace zelk {

bool Client::read_latest_frame(FrameView& frame) {
    last_error_ = {};
    if (!mapping_) return fail(failure(Reason::not_open));
    uint64_t session = 0;
    const bool read = read_latest_frame_unguarded(frame, session);
    if (!intact()) {
        frame.streams.clear();
        return false;
    }
    if (read && (frame.frame_id != returned_frame_id_ || session != returned_session_)) {
        returned_frame_id_ = frame.frame_id;
        returned_session_ = session;
        return true;
    }
    // Nothing new here: the publisher may have moved on to a larger or
    // another region.
    if (mapping_ && follow()) {
        last_error_ = {};
        if (!read_latest_frame_unguarded(frame, session) || !intact()) {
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

bool Client::read_latest_frame_unguarded(FrameView& frame, uint64_t& session) {
    frame.streams.clear();
    LatestSlot s;
    uint64_t frame_id = 0;
    uint32_t payload_bytes = 0;
    const std::byte* payload = nullptr;
    if (!latest_frame(s, frame_id, payload_bytes, payload, session)) return false;
    const FrameSlotHeader& slot = *s.slot;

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
    fill_frame(frame, slot, frame_id, payload, payload_bytes);

    // The checksum proved the payload whole only at the moment it was
    // compared: the records walked and the header fields read above may
    // already belong to a later frame.  No frame rather than a mixed one.
    if (!still_latest(*header(), s, frame_id) ||
        load_relaxed(slot.payload_bytes) != payload_bytes) {
        frame.streams.clear();
        return fail(failure(Reason::frame_unverified));
    }
    // The records are named and typed by the directory of their own
    // creation: a frame whose directory cannot be had is no frame.
    if (!directory_for(session)) {
        frame.streams.clear();
        return fail(failure(Reason::frame_unverified));
    }
    return true;
}

bool Client::latest_frame(LatestSlot& s, uint64_t& frame_id, uint32_t& payload_bytes,
                          const std::byte*& payload, uint64_t& session) {
    if (!header_is_valid()) return fail(failure(Reason::not_region));
    const RegionHeader& h = *header();
    s = latest_slot(view());
    if (s.found == LatestSlot::Found::none) return fail(failure(Reason::no_frame));
    if (s.found == LatestSlot::Found::outside) return fail(failure(Reason::frame_unverified));
    const FrameSlotHeader& slot = *s.slot;
    // Acquire: the frame_id is read before the rest of the slot header, and
    // the stores of the publication that stored it are visible.  0 means a
    // republication is rewriting the header: no frame this time.
    frame_id = load_acquire(slot.frame_id);
    if (frame_id == 0) return fail(failure(Reason::frame_unverified));
    payload_bytes = load_relaxed(slot.payload_bytes);
    if (payload_bytes == 0) return fail(failure(Reason::no_frame));
    if (payload_bytes > load_relaxed(h.frame_bytes_cap)) {
        return fail(failure(Reason::frame_unverified));
    }
    payload = latest_payload(view(), s, payload_bytes);
    if (payload == nullptr) return fail(failure(Reason::frame_unverified));
    session = load_relaxed(slot.session_id);
    // A slot of an earlier session: nothing published since the creation.
    if (session != load_relaxed(h.session_id)) return fail(failure(Reason::no_frame));
    return true;
}

bool Client::directory_for(uint64_t session) {
    const RegionHeader& h = *header();
    // A load can meet a creation twice at most: the one that published the
    // frame may still be finishing (another writer's), a later one fails it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Acquire: as in load_directory_unguarded, the generation comes with
        // the finished directory.
        if (directory_loaded_ && directory_.session_id == session &&
            directory_.static_gen == load_acquire(h.static_gen)) {
            return true;
        }
        if (load_relaxed(h.session_id) != session) return false;  // created again since
        load_directory_unguarded();
    }
    return false;
}

void Client::fill_frame(FrameView& frame, const FrameSlotHeader& slot, uint64_t frame_id,
                        const std::byte* payload, uint32_t payload_bytes) {
    walk_frame_records(payload, payload_bytes, [&](const FrameRecord& r) {
        frame.streams.push_back(
            StreamView{r.stream_id, payload + r.data_offset, r.data_bytes, r.elem_count});
        return true;
    });
    frame.frame_id = frame_id;
    frame.sim_time = load_relaxed(slot.sim_time);
    frame.payload_bytes = payload_bytes;
    frame.tlv_count = load_relaxed(slot.tlv_count);
}

CopyResult Client::copy_latest_frame(uint64_t newer_than, FrameCopy& meta,
                                     const std::function<std::byte*(uint32_t)>& place) {
    const CopyResult r = copy_latest_frame_unguarded(newer_than, meta, place);
    return intact() ? r : CopyResult::none;
}

CopyResult Client::copy_latest_frame_unguarded(uint64_t newer_than, FrameCopy& meta,
                                               const std::function<std::byte*(uint32_t)>& place) {
    if (!header_is_valid()) return CopyResult::none;
    const RegionView region = view();
    RegionHeader& h = *header();
    const LatestSlot s = latest_slot(region);
    if (s.found != LatestSlot::Found::slot) return CopyResult::none;
    const FrameSlotHeader& slot = *s.slot;
    // Acquire: the frame_id is read before the rest of the slot header, and
    // the stores of the publication that stored it are visible.
    const uint64_t frame_id = load_acquire(slot.frame_id);
    if (ReaderEntry* e = entry_for_write()) store_relaxed(e->heartbeat, steady_now_ns());
    if (frame_id == 0 || frame_id <= newer_than) return CopyResult::none;

    meta.session_id = load_relaxed(slot.session_id);
    meta.frame_id = frame_id;
    meta.payload_bytes = load_relaxed(slot.payload_bytes);
    meta.tlv_count = load_relaxed(slot.tlv_count);
    meta.sim_time = load_relaxed(slot.sim_time);
    meta.checksum = load_relaxed(slot.checksum);
    // An empty publication hides the frame before it, a slot of another
    // session holds none, and a size past the capacity is damage: none of
    // them changes by looking again, so none of them is "overtaken".
    if (meta.payload_bytes == 0 || meta.payload_bytes > load_relaxed(h.frame_bytes_cap) ||
        meta.session_id != load_relaxed(h.session_id)) {
        return CopyResult::none;
    }
    const std::byte* payload = latest_payload(region, s, meta.payload_bytes);
    if (payload == nullptr) return CopyResult::none;
    std::byte* copy = place(meta.payload_bytes);
    if (copy == nullptr) return CopyResult::none;
    std::memcpy(copy, payload, meta.payload_bytes);
    if (ReaderEntry* e = entry_for_write()) store_relaxed(e->last_frame_seen, frame_id);
    // A copy that saw any byte of a later frame is not this frame's.
    return still_latest(h, s, frame_id) ? CopyResult::copied : CopyResult::overtaken;
}

std::optional<Client::Latest> Client::peek_latest() const {
    if (!header_is_valid()) return std::nullopt;
    const RegionHeader& h = *header();
    const LatestSlot s = latest_slot(view());
    if (s.found != LatestSlot::Found::slot) return std::nullopt;
    Latest latest{load_relaxed(s.slot->session_id), load_relaxed(s.slot->frame_id),
                  load_relaxed(s.slot->payload_bytes)};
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

void Client::pass_over_latest() {
    const std::optional<Latest> latest = peek_latest();
    if (!intact() || !latest) return;
    returned_session_ = latest->session_id;
    returned_frame_id_ = latest->frame_id;
}

}  // namespace zelk
