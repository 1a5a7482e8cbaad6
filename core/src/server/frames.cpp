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

namespace {

bool overlap(const void* a, size_t a_size, const void* b, size_t b_size) {
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + b_size && b0 < a0 + a_size;
}

}  // namespace

FrameHandle Server::begin_frame() {
    const FrameHandle frame = begin_frame_unguarded();
    if (!intact()) return FrameHandle{};
    return frame;
}

FrameHandle Server::begin_frame_unguarded() {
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

}  // namespace zelk
