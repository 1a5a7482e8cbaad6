// Owned copies of the latest frame, proven to be one publication.
//
// Under Verification::checksum the copy is made in the pass that computes
// the checksum: every byte is hashed as it is stored to its destination (the
// fused copy kernels, on the checksum threads for large records), so a hash
// that matches the slot's checksum is a hash of exactly the bytes the caller
// now holds, whatever the publisher did meanwhile.  The bytes outside the
// records' data (record heads, padding, records of other types) are copied
// too, into a scratch buffer at their payload offsets, so that the records
// can be walked again over bytes that belong to the proven payload.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>

#include "region/latest_slot.hpp"

namespace zelk {

namespace {

// Destinations that overlap one another or the mapping would make a copy
// that is overwritten after it was hashed, or that writes into the slot.
Failure check_destinations(const FrameView& frame, const std::vector<std::byte*>& dest,
                           const RegionView& region) {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (size_t i = 0; i < dest.size(); ++i) {
        if (dest[i] == nullptr || frame.streams[i].bytes == 0) continue;
        const auto at = reinterpret_cast<uintptr_t>(dest[i]);
        ranges.emplace_back(at, at + frame.streams[i].bytes);
    }
    const auto base = reinterpret_cast<uintptr_t>(region.base);
    for (const auto& [from, to] : ranges) {
        if (from < base + region.size && base < to) {
            return failure(Reason::bad_destination, 0, "lies inside the region");
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return failure(Reason::bad_destination, 0, "overlaps another");
        }
    }
    return {};
}

// Copies the payload as `frame` lays it out: each record's data to its
// destination (hashed only when it has none), every other byte to `scratch`
// at its payload offset.  Returns the checksum of the bytes as copied.
uint64_t copy_hashed(const std::byte* payload, const FrameView& frame,
                     const std::vector<std::byte*>& dest, std::byte* scratch) {
    uint64_t h = kFnvOffsetBasis;
    uint64_t pos = 0;
    for (size_t i = 0; i < frame.streams.size(); ++i) {
        const StreamView& s = frame.streams[i];
        const uint64_t at = static_cast<uint64_t>(s.data - payload);
        h = fnv1a64_copy(scratch + pos, payload + pos, at - pos, h);
        h = dest[i] ? fnv1a64_copy(dest[i], s.data, s.bytes, h) : fnv1a64(s.data, s.bytes, h);
        pos = at + s.bytes;
    }
    return fnv1a64_copy(scratch + pos, payload + pos, frame.payload_bytes - pos, h);
}

void copy_plain(const FrameView& frame, const std::vector<std::byte*>& dest) {
    for (size_t i = 0; i < frame.streams.size(); ++i) {
        if (dest[i]) std::memcpy(dest[i], frame.streams[i].data, frame.streams[i].bytes);
    }
}

// Whether the payload in `copy` holds the same records as `frame` walked.
bool same_records(const std::byte* payload, const FrameView& frame, const std::byte* copy) {
    size_t i = 0;
    bool same = true;
    walk_frame_records(copy, frame.payload_bytes, [&](const FrameRecord& r) {
        same = i < frame.streams.size() && frame.streams[i].stream_id == r.stream_id &&
               frame.streams[i].elem_count == r.elem_count &&
               frame.streams[i].bytes == r.data_bytes &&
               frame.streams[i].data == payload + r.data_offset;
        ++i;
        return same;
    });
    return same && i == frame.streams.size();
}

}  // namespace

bool Client::read_latest_copy(FrameView& frame, const CopyPlace& place) {
    last_error_ = {};
    if (!mapping_) return fail(failure(Reason::not_open));
    uint64_t session = 0;
    bool read = read_latest_copy_unguarded(frame, session, place);
    if (!intact()) read = false;
    const bool refused = copy_refused();
    // Nothing new here: the publisher may have moved on to a larger or
    // another region.
    const bool seen = read && frame.frame_id == returned_frame_id_ && session == returned_session_;
    if ((seen || (!read && !refused)) && mapping_ && follow()) {
        last_error_ = {};
        read = read_latest_copy_unguarded(frame, session, place) && intact();
    }
    if (!read) {
        frame.streams.clear();
        return false;
    }
    returned_frame_id_ = frame.frame_id;
    returned_session_ = session;
    return true;
}

bool Client::read_latest_copy_unguarded(FrameView& frame, uint64_t& session,
                                        const CopyPlace& place) {
    for (int attempt = 1;; ++attempt) {
        if (copy_latest_once(frame, session, place)) return true;
        frame.streams.clear();
        if (last_error_.error != Reason::frame_unverified || attempt == kCopyAttempts) return false;
    }
}

bool Client::read_for_wait(FrameView& frame, uint64_t& session, const WaitOptions& options) {
    if (options.copy_to == nullptr) return read_latest_frame_unguarded(frame, session);
    return read_latest_copy_unguarded(frame, session, *options.copy_to);
}

bool Client::copy_latest_once(FrameView& frame, uint64_t& session, const CopyPlace& place) {
    frame.streams.clear();
    LatestSlot s;
    uint64_t frame_id = 0;
    uint32_t payload_bytes = 0;
    const std::byte* payload = nullptr;
    if (!latest_frame(s, frame_id, payload_bytes, payload, session)) return false;
    // Checked against the copy's checksum; the frame_id read again after the
    // copy proves that it belongs to this publication.
    const uint32_t checksum = load_relaxed(s.slot->checksum);
    // The destinations are found by the names and types of the frame's own
    // directory (copy_whole then proves the frame is still of that session).
    if (!directory_for(session)) return fail(failure(Reason::frame_unverified));
    fill_frame(frame, *s.slot, frame_id, payload, payload_bytes);

    std::vector<std::byte*> dest(frame.streams.size(), nullptr);
    if (Failure f = place(frame, dest); !f) return fail(f);
    if (dest.size() != frame.streams.size())
        return fail(failure(Reason::bad_destination, 0, "is missing"));
    if (Failure f = check_destinations(frame, dest, view()); !f) return fail(f);
    if (ReaderEntry* e = entry_for_write()) {
        store_relaxed(e->last_frame_seen, frame_id);
        store_relaxed(e->heartbeat, steady_now_ns());
    }
    if (!copy_whole(frame, dest, payload, s, frame_id, checksum)) {
        return fail(failure(Reason::frame_unverified));
    }
    for (size_t i = 0; i < dest.size(); ++i) frame.streams[i].data = dest[i];
    return true;
}

bool Client::copy_whole(const FrameView& frame, const std::vector<std::byte*>& dest,
                        const std::byte* payload, const LatestSlot& s, uint64_t frame_id,
                        uint32_t checksum) {
    if (verification_ == Verification::sequence) {
        copy_plain(frame, dest);
        return still_latest(*header(), s, frame_id);
    }
    if (copy_scratch_bytes_ < frame.payload_bytes) {
        copy_scratch_ = std::make_unique<std::byte[]>(frame.payload_bytes);
        copy_scratch_bytes_ = frame.payload_bytes;
    }
    const bool whole = fold32(copy_hashed(payload, frame, dest, copy_scratch_.get())) == checksum &&
                       same_records(payload, frame, copy_scratch_.get());
    // The header fields read before the copy (the checksum among them) are
    // this frame's only if the slot was not taken for a later one meanwhile:
    // its frame_id is stored last, after the checksum.
    return whole && still_latest(*header(), s, frame_id);
}

}  // namespace zelk
