/*
 * Writes the stream records of a frame and then publishes the slot that holds them. The records
 * must be complete before publish_slot runs, as its release stores are what make them visible to a
 * reader that loads the frame_id or last_frame_number with acquire.
 */
#include <atomic>
#include <cstring>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/wake.hpp>

namespace zelk {

uint32_t frame_checksum(const std::byte* payload, uint64_t n) {
    return fold32(fnv1a64(payload, n));
}

void write_frame_head(std::byte* at, uint32_t stream_id, uint32_t elem_count, uint32_t data_bytes) {
    write_u32(at + 0, kTlvFrameStream);
    // The length counts the fixed fields and the data, not the type and length words themselves.
    write_u32(at + 4, rec::kMinValueLength + data_bytes);
    write_u32(at + rec::kStreamId, stream_id);
    write_u32(at + rec::kElemCount, elem_count);
    write_u32(at + rec::kDataBytes, data_bytes);
    write_u32(at + rec::kReserved, 0);
}

void write_frame_record(std::byte* at, uint32_t stream_id, uint32_t elem_count, const void* data,
                        uint32_t data_bytes) {
    write_frame_head(at, stream_id, elem_count, data_bytes);
    // With no data the pointer may be null, which memcpy does not allow even for 0 bytes.
    if (data_bytes != 0) std::memcpy(at + rec::kData, data, data_bytes);
}

uint64_t publish_slot(RegionHeader& header, FrameSlotHeader& slot, uint32_t payload_bytes,
                      uint32_t tlv_count, double sim_time, uint32_t frame_number, uint32_t checksum,
                      bool republication) {
    if (republication) {
        store_relaxed(slot.frame_id, 0ULL);
        // Release: the 0 is visible before any of the header stores below,
        // so that a reader that sees one of them sees the frame_id changed.
        std::atomic_thread_fence(std::memory_order_release);
    }
    // The + 1 makes the first id 1 when the counter starts at 0, which keeps 0 free as the mark of
    // a slot being republished.
    const uint64_t frame_id = fetch_add_seq_cst(header.frame_seq, 1) + 1;
    store_relaxed(slot.payload_bytes, payload_bytes);
    store_relaxed(slot.tlv_count, tlv_count);
    store_relaxed(slot.session_id, load_relaxed(header.session_id));
    store_relaxed(slot.sim_time, sim_time);
    store_relaxed(slot.checksum, checksum);
    store_relaxed(slot.published_ns, steady_now_ns());
    // Release: the records and every store above are visible before these.
    store_release(slot.frame_id, frame_id);
    store_release(header.last_frame_number, frame_number);
    // Comes last, so that a consumer it wakes can already find the new frame number.
    wake_waiting_consumers(header, frame_number, republication);
    return frame_id;
}

}  // namespace zelk
