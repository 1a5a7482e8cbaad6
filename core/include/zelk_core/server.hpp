// The publisher: creates and owns a region, publishes frames into it, drains
// the consumers' control rings and tends the reader table.
//
//   zelk::ServerConfig config;                 // the defaults, and:
//   config.name = "camera";                    // "/camera" in /dev/shm
//   config.frame_bytes_cap = 1 << 20;          // room for every record of a frame
//   zelk::Server server;
//   if (!server.create(config, streams)) ...   // refused: bad geometry or no memory
//   zelk::FrameHandle frame = server.begin_frame();
//   server.append_stream(frame, image_id, pixels, size, width * height);
//   server.publish_frame(frame, seconds);      // consumers see it from now on
//   for (const zelk::ControlMessage& m : server.poll_control(256)) ...
//   server.reap_stale_readers(zelk::steady_now_ns(), 2'000'000'000);
//
// Failures are results (false, an empty list, 0), never exceptions, and no
// call blocks.  A region whose object another process shrinks is let go at
// the next call, through the SIGBUS handler that the first mapping installs
// (fault_guard.hpp).  One Server serves one thread at a time: calls on one object
// from several threads must be serialised by the caller.  A region has one
// publisher: create() is refused while a live publisher of another process
// holds the region's publisher lock (publisher_lock.hpp), and a second
// Server of this process creating it takes it over, the first one writing
// nothing from then on.  Only a writer of the format that takes no lock can
// still write beside a publisher and corrupt its frames.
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
// in Python.  The region's size follows from it (docs/region-format.md,
// "Layout") and must stay below 4 GiB.
struct ServerConfig {
    std::string name;                    // "cam" and "/cam" are one region; not empty
    uint32_t slots = 3;                  // frame slots; a frame stays intact until
                                         // slots further frames are begun; at least 1
    uint32_t reader_slots = 16;          // consumers that can hold an entry (and a ring)
    uint32_t static_bytes_cap = 4096;    // room for the directory; 0: just its size
    uint32_t frame_bytes_cap = 65536;    // bytes of records per frame: each record takes
                                         // align16(24 + data bytes); at least 1
    uint32_t control_per_reader = 4096;  // bytes of each consumer's control ring (16 of
                                         // them its head); 0: no control messages
};

// The layout of a region made from `config` with a directory of
// `directory_bytes` bytes (a static_bytes_cap of 0 taking just that many);
// nothing when the region would reach 4 GiB.  Whether a static_bytes_cap
// given holds the directory is the caller's check.
std::optional<Layout> layout_for(const ServerConfig& config, uint32_t directory_bytes);

// What begin_frame hands out: one frame being built in one slot.  Valid only
// while the region it was begun on stays mapped by the Server that began it;
// `epoch` tells that mapping apart from every other one in this process, so a
// handle of a destroyed or re-created region is refused, never written
// through.  A handle is a plain value: keep it for one frame and drop it.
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
    uint32_t slots = 0;      // the region's slots when the frame was begun
    bool published = false;  // published at least once
    uint64_t epoch = 0;
    uint64_t hash_state = kFnvOffsetBasis;
    uint32_t hashed_bytes = 0;  // at most bytes_used
};

// One message a consumer sent (Client::send_control).
struct ControlMessage {
    uint64_t reader_id = 0;  // the entry's reader_id when the message was taken
                             // (0 when its sender has released the entry since)
    uint32_t type = 0;
    std::string data;
};

enum class PayloadPublish { published, refused, checksum_mismatch };

class Server {
public:
    Server() = default;
    ~Server() { destroy(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Releases any current region, then sizes, creates, maps and initialises
    // the named one, writing `streams` as its directory (their ids are what
    // append_stream names).  An existing object of that name is taken over
    // when no live publisher of another process holds it: its consumers keep
    // their mappings and see the new region; another Server of this process
    // holding it publishes nothing from then on.  False, with nothing mapped,
    // when refused.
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
    // Appends one frame stream record of `size` bytes in place in the slot;
    // false when it does not fit or the handle is not one of this Server's
    // live region.  The data may lie anywhere, in this region too.  Neither
    // stream_id nor elem_count is checked.
    bool append_stream(FrameHandle& frame, uint32_t stream_id, const void* data, size_t size,
                       uint32_t elem_count);
    // Reserves a frame stream record of `size` data bytes for the caller to
    // fill in place: its head is written, its data bytes keep whatever the
    // slot held.  The first data byte, or null (nothing written) when it does
    // not fit or the handle is not one of this Server's live region.
    std::byte* loan_stream(FrameHandle& frame, uint32_t stream_id, size_t size,
                           uint32_t elem_count);
    // Stamps the slot, finishes the checksum over the payload as it stands
    // and makes the frame the latest; sim_time travels with it unchanged.
    bool publish_frame(FrameHandle& frame, double sim_time);

    // Publishes a frame that was built elsewhere: `bytes` bytes of payload
    // as they stood in another region's slot (records and padding), checked
    // against `checksum` (that slot's), then copied into the next slot and
    // published with it.  When the bytes do not fit or the checksum differs,
    // nothing is written into the region.
    PayloadPublish publish_payload(const void* payload, uint32_t bytes, uint32_t tlv_count,
                                   double sim_time, uint32_t checksum);
    // The same in one pass over the bytes instead of two: they are checked
    // as they are copied into the next slot, which is published only when
    // the checksum agrees and otherwise left begun and unpublished (its old
    // frame overtaken, the latest frame readable as before).  When that slot
    // is the latest frame's own (one slot, or every other slot begun since
    // it was published), it checks first, as publish_payload does.
    PayloadPublish relay_payload(const void* payload, uint32_t bytes, uint32_t tlv_count,
                                 double sim_time, uint32_t checksum);

    // Takes over the existing region `config.name` when it already holds
    // exactly what create(config, streams) would lay out (geometry and
    // directory bytes), rewriting nothing: its session, frame numbers,
    // reader entries and control rings stay as they are, so its consumers
    // carry on.  False, with nothing mapped, when there is no such region.
    bool resume(const ServerConfig& config, const std::vector<StreamDescriptor>& streams);

    // Drains the control rings in reader-slot order, at most max_messages
    // messages in all; each ring's read_pos is advanced as it is drained.
    // Then frees the entries whose holder's lock shows it dead
    // (entry_lock.hpp), whatever the budget: a consumer that died is gone
    // from the table at the first call after its death, its last messages
    // delivered under its id.
    std::vector<ControlMessage> poll_control(uint32_t max_messages);
    // Every reader entry of the table this Server created, in index order,
    // free ones included, each with its holder's liveness: the geometry is
    // the one of the creation, whatever the live header says now.
    std::vector<ReaderSnapshot> snapshot_readers();
    // Frees every held entry whose heartbeat is non-zero, below `now` and
    // more than `timeout` older than it; both in nanoseconds of the steady
    // clock (steady_now_ns() in clock.hpp).  1 when any was freed, else 0.
    uint32_t reap_stale_readers(uint64_t now, uint64_t timeout);

    // For a publisher that relays the frames of another region: whether that
    // region's publisher lives (or can be reached), which consumers then take
    // for this region's liveness (publisher_lock.hpp); none when it cannot
    // tell, which leaves this publisher's own liveness.
    void report_origin(RelayedOrigin state);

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
    FrameHandle begin_frame_unguarded();

    RegionView view() const { return mapping_ ? mapping_->view() : RegionView{}; }
    // Whether the handle is one of this Server's live region and its slot
    // has not been begun again since (by the frame `slots` frames later).
    bool owns(const FrameHandle& frame) const;
    // The reader table as this publisher created it, whatever the header
    // says now (the creation placed it inside the mapping).
    TableGeometry own_table() const { return {readers_offset_, kReaderStride, reader_slots_}; }
    // One entry of reap_stale_readers; sets `reaped` when it frees it.
    void reap_entry(uint32_t i, ReaderEntry& e, uint64_t now, uint64_t timeout, uint32_t& reaped);
    // Frees every entry whose holder's lock shows it dead.
    void free_dead_holders();
    // Frees ring i's writer lock when the process holding it has gone.
    void break_dead_ring_lock(uint32_t i, ReaderEntry& e, uint64_t now, uint64_t timeout);
    // Whether a frame call may write: the handle's region is mapped and
    // still this Server's own.  Sets last_error_ when not.
    bool may_write(const FrameHandle& frame);
    // False, with the reason taken_over unless the region was let go of.
    bool taken_over();
    bool fail(Failure f) {
        last_error_ = f;
        return false;
    }
    // Steps of create() and resume(): the object created, owned by this
    // user and locked for publishing (null, with last_error_ set, when
    // not); the mapping of a region of the plan taken on as this Server's.
    std::shared_ptr<ShmMapping> open_for_publishing(const struct RegionPlan& plan);
    void adopt(std::shared_ptr<ShmMapping> mapping, const struct RegionPlan& plan,
               uint64_t session_id);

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

    // What reaping remembers of one entry between calls: a state that, if
    // it lasts, means that a consumer died in the middle of something.
    struct Watch {
        bool seen = false;
        uint64_t value = 0;  // what identifies the state (a reader_id, a lock key)
        uint64_t since = 0;  // the `now` of the call that first saw it
        // True once the same state has lasted longer than `timeout`.
        bool lasted(uint64_t state, uint64_t now, uint64_t timeout);
    };
    std::vector<Watch> claim_watch_;  // in_use 1 with no reader_id or no heartbeat
    std::vector<Watch> lock_watch_;   // the ring writer lock held
};

}  // namespace zelk
