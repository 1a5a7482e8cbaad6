// The publisher: creates and owns a region, publishes frames into it, drains
// the consumers' control rings and tends the reader table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checksum.hpp"
#include "control_ring.hpp"
#include "directory.hpp"
#include "open_error.hpp"
#include "publisher_lock.hpp"
#include "reader_table.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace zelk {

// A region's geometry.  ServerConfig{} holds the defaults of Server.create
// in Python; a static_bytes_cap of 0 means just the directory's size.
struct ServerConfig {
    std::string name;
    uint32_t slots = 3;
    uint32_t reader_slots = 16;
    uint32_t static_bytes_cap = 4096;
    uint32_t frame_bytes_cap = 65536;
    uint32_t control_per_reader = 4096;
};

// What begin_frame hands out: one frame being built in one slot.  Valid only
// while the region it was begun on stays mapped by the Server that began it;
// `epoch` tells that mapping apart from every other one in this process.
//
// The frame checksum is built along the way: `hash_state` is fnv1a64 of
// payload[0, hashed_bytes), computed while the appended records were copied
// in, so that publication only hashes what lies behind hashed_bytes: a
// loaned record, which its borrower fills after the loan, and every record
// after it.
struct FrameHandle {
    std::byte* slot = nullptr;  // the slot's FrameSlotHeader; null when nothing was mapped
    std::byte* payload = nullptr;
    uint32_t capacity = 0;
    uint32_t stream_count = 0;
    uint32_t bytes_used = 0;
    uint32_t frame_number = 0;
    uint64_t epoch = 0;
    uint64_t hash_state = kFnvOffsetBasis;
    uint32_t hashed_bytes = 0;  // at most bytes_used
};

struct ControlMessage {
    uint64_t reader_id = 0;  // the entry's reader_id when the message was taken
    uint32_t type = 0;
    std::string data;
};

class Server {
public:
    Server() = default;
    ~Server() { destroy(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Releases any current region, then sizes, creates, maps and initialises
    // the named one.  False, with nothing mapped, when refused: among other
    // reasons when a live publisher of another process holds the region.
    // Another Server of this process holding it is taken over: from then on
    // that one publishes nothing.
    bool create(const ServerConfig& config, const std::vector<StreamDescriptor>& streams);
    // Lets go of the region and of the publisher lock; never removes the
    // name nor writes into the region.
    void destroy();
    // Removes the name of the region this Server created last, if the name
    // still leads to that region and no other Server has taken it over.  A
    // mapped region stays usable until destroy().
    bool unlink();
    // Whether the region is still this Server's own: mapped, and not created
    // again by another Server since.  A region taken over drops the lock.
    bool owns_region();

    // Takes the next frame number and slot; writes nothing into the slot.
    FrameHandle begin_frame();
    // Appends one frame stream record in place in the slot; false when it
    // does not fit or the handle is not one of this Server's live region.
    // The data may lie anywhere, in this region too.
    bool append_stream(FrameHandle& frame, uint32_t stream_id, const void* data, size_t size,
                       uint32_t elem_count);
    // Reserves a frame stream record of `size` data bytes for the caller to
    // fill in place: its head is written, its data bytes keep whatever the
    // slot held.  The first data byte, or null (nothing written) when it does
    // not fit or the handle is not one of this Server's live region.
    std::byte* loan_stream(FrameHandle& frame, uint32_t stream_id, size_t size,
                           uint32_t elem_count);
    // Stamps the slot, finishes the checksum over the payload as it stands
    // and makes the frame the latest.
    bool publish_frame(FrameHandle& frame, double sim_time);

    // Drains the control rings in reader-slot order, at most max_messages
    // messages in all; each ring's read_pos is advanced as it is drained.
    std::vector<ControlMessage> poll_control(uint32_t max_messages);
    // Every reader entry of the table this Server created, in index order,
    // free ones included: the geometry is the one of the creation, whatever
    // the live header says now.
    std::vector<ReaderSnapshot> snapshot_readers();
    // Frees every held entry whose heartbeat is non-zero, below `now` and
    // more than `timeout` older than it.  1 when any was freed, else 0.
    uint32_t reap_stale_readers(uint64_t now, uint64_t timeout);

    bool is_mapped() const { return header_ != nullptr; }
    std::optional<HeaderReport> header_info();
    // Why the last create, unlink, begin_frame, append_stream or
    // publish_frame failed; Reason::none after a success.
    const Failure& last_error() const { return last_error_; }
    // The object name of the last create, for the words of last_error().
    const std::string& object_name() const { return object_name_; }
    // The first stream of the region's directory with this id; null if none.
    const StreamDescriptor* stream(uint32_t id) const;

    // Shared ownership of the current mapping: whoever holds a copy keeps
    // the memory mapped after destroy().  Null when nothing is mapped.
    std::shared_ptr<const ShmMapping> mapping_owner() const { return mapping_; }

private:
    // After a call that touched the region: false, with the region let go
    // as by destroy(), when the object shrank under the mapping meanwhile
    // (fault_guard.hpp).  Whatever such a call read or wrote is void.
    bool intact();
    FrameHandle begin_frame_in_place();

    RegionView view() const { return mapping_ ? mapping_->view() : RegionView{}; }
    bool owns(const FrameHandle& frame) const {
        return frame.slot != nullptr && header_ != nullptr && frame.epoch == epoch_;
    }
    // Whether a frame call may write: the handle's region is mapped and
    // still this Server's own.  Sets last_error_ when not.
    bool may_write(const FrameHandle& frame);
    bool fail(Failure f) {
        last_error_ = f;
        return false;
    }

    std::shared_ptr<ShmMapping> mapping_;
    RegionHeader* header_ = nullptr;
    uint32_t frames_offset_ = 0;
    uint32_t readers_offset_ = 0;
    uint32_t reader_slots_ = 0;  // as created
    uint64_t epoch_ = 0;         // unique per successful create in this process; 0 when unmapped
    uint64_t session_id_ = 0;    // the session_id this Server wrote; 0 when unmapped
    std::shared_ptr<PublisherLock> lock_;
    // What unlink() removes: the name, object and session of the last create,
    // kept after destroy().
    std::string object_name_;
    ObjectId object_id_{};
    uint64_t created_session_ = 0;
    Failure last_error_;
    std::vector<StreamDescriptor> streams_;  // the directory, for typing loans
};

}  // namespace zelk
