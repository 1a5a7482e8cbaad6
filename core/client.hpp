// The consumer: attaches to a region by name, holds one reader entry, caches
// the stream directory, reads the latest frame and sends control messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory.hpp"
#include "open_error.hpp"
#include "publisher_lock.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace zelk {

// One frame stream record of the latest frame, in place in the mapping.
struct StreamView {
    uint32_t stream_id = 0;
    const std::byte* data = nullptr;
    uint32_t bytes = 0;
    uint32_t elem_count = 0;
};

struct FrameView {
    uint64_t frame_id = 0;
    double sim_time = 0;
    uint32_t payload_bytes = 0;
    uint32_t tlv_count = 0;
    std::vector<StreamView> streams;
};

struct DirectoryCache {
    uint64_t session_id = 0;
    uint64_t static_hash = 0;
    uint32_t static_gen = 0;
    uint32_t static_size = 0;
    std::vector<StreamDescriptor> streams;
};

class Client {
public:
    Client() = default;
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Detaches, then opens, validates and maps the named region, claims the
    // lowest free reader entry (none free is not a failure) and loads the
    // directory.
    bool open(std::string_view name);
    // Whether a live publisher holds the region (publisher_lock.hpp).  When
    // none holds it, first follows the name to a region created anew, as a
    // read that finds nothing does.
    bool publisher_alive();
    // Why the last open, read, directory load or send failed; Reason::none
    // after a success.
    const Failure& last_error() const { return last_error_; }
    const std::string& object_name() const { return object_name_; }
    // Releases the reader entry and detaches.  The mapping itself stays alive
    // as long as anyone still shares it (see mapping_owner()).
    void close();
    bool is_open() const { return mapping_ != nullptr; }

    // Identity and layout tests on the live header.
    bool header_is_valid() const;
    // Claims the lowest free reader entry; false when none is free.
    bool claim_reader_slot();
    void release_reader_slot();

    // Reloads the directory cache; false when the header is invalid, the
    // directory does not lie inside the mapping, or it changed while read.
    // The cache counts as loaded until the next failed load or close().
    bool load_directory();
    // The cached streams, loaded first when the cache is not loaded.
    const std::vector<StreamDescriptor>& streams();

    // The latest published frame, its records in place in the mapping.
    // False when there is none or it does not verify.  At the moment of
    // return the records and the metadata belong to the frame whose checksum
    // passed; the bytes change once the publisher reuses the slot.
    //
    // A read that finds nothing new (no frame, or the frame returned last
    // time) also follows the publisher: when the region has grown past the
    // mapping, or (checked at most every kFollowInterval) the name now leads
    // to another object, the client attaches again by name and reads there.
    // Views over the old mapping stay valid (mapping_owner()).
    bool read_latest_frame(FrameView& frame);
    static constexpr uint64_t kFollowInterval = 100'000'000;  // ns

    // Attaches again when the region grew past the mapping or the name leads
    // to another object; true when it did.  `now` forces the name check
    // whatever the interval.
    bool follow(bool now = false);

    // Writes one control record into this client's ring, claiming a reader
    // entry first when it holds none.  True when the record was published.
    bool send_control(uint32_t type, const void* data, size_t size);

    std::optional<HeaderReport> header_info();
    const DirectoryCache& directory() const { return directory_; }
    // Counts directory loads, so that callers can tell when to rebuild what
    // they derived from directory().
    uint64_t directory_version() const { return directory_version_; }

    // Shared ownership of the current mapping: whoever holds a copy keeps
    // the memory mapped after the client has detached.  Null when detached.
    std::shared_ptr<const ShmMapping> mapping_owner() const { return mapping_; }

private:
    // After a call that touched the region: false, with the client detached,
    // when the object shrank under the mapping meanwhile (fault_guard.hpp).
    // Whatever such a call read or wrote is void.  Called by the public
    // methods only, last: the *_in_place forms below, which the methods use
    // for one another, never detach under their caller's feet.
    bool intact();
    bool claim_reader_slot_in_place();
    bool load_directory_in_place();
    bool read_latest_frame_in_place(FrameView& frame);
    bool send_control_in_place(uint32_t type, const void* data, size_t size);

    RegionView view() const { return mapping_ ? mapping_->view() : RegionView{}; }
    RegionHeader* header() const { return view().header(); }
    void detach();
    // Replaces the mapping by a new attachment by name (the old one lives on
    // in the views that hold it); false, changing nothing, when it fails.
    bool reattach();
    bool fail(Failure f) {
        last_error_ = f;
        return false;
    }
    // The entry this client holds, when it still holds it.  An entry taken
    // away (reaped, or wiped by a new creation) is forgotten without writing
    // into it.
    struct ReaderEntry* own_entry();
    // The entry to stamp a sign of life into: the one held, or, when it was
    // taken away, a fresh claim, so that a consumer back from a pause is
    // visible again.  Null for a client that holds no entry.
    struct ReaderEntry* entry_for_write();

    std::shared_ptr<ShmMapping> mapping_;
    int32_t reader_slot_ = -1;
    uint64_t reader_id_ = 0;
    DirectoryCache directory_;
    bool directory_loaded_ = false;
    uint64_t directory_version_ = 0;
    std::string object_name_;
    ObjectId object_id_{};
    uint64_t next_follow_check_ = 0;  // steady ns
    uint64_t next_grow_attempt_ = 0;  // steady ns
    uint64_t returned_frame_id_ = 0;  // frame_id of the frame read last, in session_id
    uint64_t returned_session_ = 0;
    Failure last_error_;
};

}  // namespace zelk
