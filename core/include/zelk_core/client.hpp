// The consumer: attaches to a region by name, holds one reader entry, caches
// the stream directory, reads the latest frame and sends control messages.
//
//   zelk::Client client;
//   while (!client.open("camera")) ...         // not there yet: try again later
//   zelk::FrameView frame;
//   if (client.read_latest_frame(frame)) {     // the latest frame, verified
//       for (const zelk::StreamView& s : frame.streams) ...  // s.data: s.bytes bytes
//   }
//   client.send_control(zelk::kTlvControlUser, "hello", 5);
//
// There is no queue: every read returns the most recent publication, so a
// slow consumer skips frames and a fast one sees the same frame_id again.
// Reading is what keeps the consumer alive for the publisher's reaping.
// Failures are results, never exceptions, and no call blocks; a region whose
// object another process shrinks is let go at the next call (fault_guard.hpp).  One Client
// serves one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory.hpp"
#include "entry_lock.hpp"
#include "open_error.hpp"
#include "publisher_lock.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"
#include "sleep_word.hpp"
#include "wait.hpp"

namespace zelk {

// One frame stream record of the latest frame, in place in the mapping: not
// a copy.  The bytes belong to the frame when read_latest_frame returns, and
// change once the publisher has begun `slots` further frames; copy out what
// must last longer.  They stay mapped while the client is attached, or while
// a copy of mapping_owner() is held.
struct StreamView {
    uint32_t stream_id = 0;
    const std::byte* data = nullptr;
    uint32_t bytes = 0;
    uint32_t elem_count = 0;
};

struct FrameView {
    uint64_t frame_id = 0;  // the publication's sequence number, from 1
    double sim_time = 0;
    uint32_t payload_bytes = 0;
    uint32_t tlv_count = 0;
    std::vector<StreamView> streams;
};

// The directory as last loaded, with the header words it was loaded under.
struct DirectoryCache {
    uint64_t session_id = 0;
    uint64_t static_hash = 0;
    uint32_t static_gen = 0;
    uint32_t static_size = 0;
    std::vector<StreamDescriptor> streams;
};

// The slot header fields of a frame copied out whole by copy_latest_frame.
struct FrameCopy {
    uint64_t session_id = 0;  // of the creation that published the frame
    uint64_t frame_id = 0;
    double sim_time = 0;
    uint32_t payload_bytes = 0;
    uint32_t tlv_count = 0;
    uint32_t checksum = 0;
};

// What a read trusts to hand out one publication, per client.
enum class Verification {
    // The payload is hashed and compared with the checksum the publisher
    // stored: a slot damaged or rewritten by anyone is not returned.
    checksum,
    // The publisher's order alone: the slot named by last_frame_number, and
    // after the read the frame counter and the slot's frame_id showing that
    // the publisher has not begun to rewrite it.  O(1) whatever the frame's
    // size; blind to bytes written into a slot out of that order (a consumer
    // writing through a view, a loan filled after publishing).
    sequence,
};

enum class CopyResult {
    none,       // no frame, or nothing newer than the one asked about
    overtaken,  // the publisher began to rewrite the slot before the copy was done
    copied,
};

// The creation parameters of an attached region, as its header holds them.
struct CreationParams {
    uint64_t session_id = 0;
    uint32_t static_gen = 0;  // the directory's generation
    uint32_t slots = 0;
    uint32_t reader_slots = 0;
    uint32_t static_bytes_cap = 0;
    uint32_t frame_bytes_cap = 0;
    uint32_t control_per_reader = 0;
};

class Client {
public:
    // The longest sleep of a wait between two looks at the region: bounds
    // how late a frame from a publisher that never wakes anyone is seen.
    static constexpr uint64_t kWaitSliceNs = 2'000'000;
    // The slice once this client has seen the publisher of the current
    // creation of the region wake it: sleeping is then cheaper (fewer timer
    // wake-ups), and the looks only guard against a publisher that stops
    // waking.  It also bounds how long keep_waiting may go uncalled.
    static constexpr uint64_t kWokenSliceNs = 20'000'000;
    // A wait on a publisher whose last kPaceSamples frame intervals (as this
    // client's waits saw them) were all at most kPacedIntervalNs sleeps only
    // until shortly (kPaceLeadNs) before the earliest moment those intervals
    // put the next frame at, and then checks in a busy loop until the latest
    // one, for at most half the longest interval.  A frame caught so costs no
    // wake-up of a sleeping thread, whose latency (tens of microseconds on a
    // busy or virtual machine) would be a large share of a short interval.
    // A slower publisher is waited on by sleeping alone, and so are frames
    // above kPacedBytes, whose checksum alone takes longer than a wake-up.
    static constexpr uint64_t kPacedIntervalNs = 5'000'000;
    static constexpr uint32_t kPacedBytes = 16 << 10;
    static constexpr uint64_t kPaceLeadNs = 100'000;
    static constexpr uint32_t kPaceSamples = WaitState::kPaceSamples;

    Client();
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Detaches, then opens, validates and maps the named region, claims the
    // lowest free reader entry (none free is not a failure) and loads the
    // directory.
    bool open(std::string_view name);
    // Whether a live publisher holds the region (publisher_lock.hpp).  When
    // none holds it, first follows the name to a region created anew, as a
    // read that finds nothing does.  False sets last_error (not_open, or
    // no_publisher).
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
    // passed; the bytes change once the publisher reuses the slot.  The
    // directory cache is then the one of the frame's own creation of the
    // region (loaded again when the region was created anew in place, or
    // when it was loaded before its creator had finished it); a frame whose
    // creation is gone before its directory could be read is not returned.
    // The same holds for the frames that wait_for_frame returns.
    //
    // A read that finds nothing new (no frame, or the frame returned last
    // time) also follows the publisher: when the region has grown past the
    // mapping, or (checked at most every kFollowInterval) the name now leads
    // to another object, the client attaches again by name and reads there.
    // Views over the old mapping stay valid (mapping_owner()).
    bool read_latest_frame(FrameView& frame);
    static constexpr uint64_t kFollowInterval = 100'000'000;  // ns

    // The latest published frame copied out of the slot into the places
    // `place` gives, its streams' data pointing at the copies (null where
    // not wanted).  The copies are proven one publication: under
    // Verification::checksum the bytes are hashed as they are written to the
    // destinations and compared with the slot's checksum (read before the
    // copy), under Verification::sequence the publisher is seen not to have
    // begun the slot again.  A frame that fails is retried on the newest
    // frame a few times, then false (frame_unverified); the destinations may
    // then hold anything.  Destinations that overlap one another or the
    // region are refused, nothing written.  Remembered as returned, and
    // following the publisher, as read_latest_frame.
    bool read_latest_copy(FrameView& frame, const CopyPlace& place);
    static constexpr int kCopyAttempts = 4;

    // How reads verify a frame; Verification::checksum unless set.  Applies to
    // read_latest_frame, wait_for_frame and read_latest_copy.
    void set_verification(Verification v) { verification_ = v; }
    Verification verification() const { return verification_; }

    // Attaches again when the region grew past the mapping or the name leads
    // to another object; true when it did.  `now` forces the name check
    // whatever the interval.
    bool follow(bool now = false);

    // Copies the latest frame, when its frame_id is above `newer_than`:
    // its payload bytes exactly as they stand in the slot (records and
    // padding) into place(payload_bytes), which returns room for that many
    // bytes, and its slot header into `meta`.  A copy during which the
    // publisher began to reuse the slot is reported overtaken.  The bytes are
    // not checksummed here: they travel with the slot's checksum, for the
    // side that finally publishes them to check (Server::publish_payload),
    // so that one checksum covers the whole way.  Stamps the reader entry as
    // a read does.
    CopyResult copy_latest_frame(uint64_t newer_than, FrameCopy& meta,
                                 const std::function<std::byte*(uint32_t)>& place);

    // frame_id of the latest published frame that a read would look at
    // (through last_frame_number and its slot, checksum not verified); 0 when
    // there is none or nothing is attached.  A few loads, no system call.
    uint64_t latest_frame_id();
    // payload_bytes of that frame; 0 when there is none.
    uint32_t latest_payload_bytes();
    // Counts that frame as one already returned, so that a wait for a newer
    // one (by default) does not hand it out: for a frame that a publisher
    // which has died left behind.
    void pass_over_latest();

    // Waits until a frame newer than options.newer_than (or than the last
    // one returned) is published and reads it as read_latest_frame does.
    // Frames that fail their checks are not returned; the wait goes on.
    //
    // It checks the frame number for options.spin_ns, then sleeps on the
    // header's last_frame_number in slices of at most kWaitSliceNs, counted
    // in waiting_consumers so that the publisher wakes it right after the
    // publication.  Each slice (kWokenSliceNs once the publisher has been
    // seen waking this client) refreshes the heartbeat and calls
    // options.keep_waiting.  A client without a reader entry is not counted
    // and finds new frames at the end of each slice only.
    //
    // Not thread-safe, like every other member, except cancel_waits() and
    // resume_waits(), which may be called from any thread at any time.
    WaitResult wait_for_frame(FrameView& frame, const WaitOptions& options = {});
    // The wait of wait_for_frame without its read, for a caller that takes
    // the frame by other means (copy_latest_frame): returns true as soon as
    // the header's last_frame_number differs from `seen`, false when
    // timeout_ns passed first, a wait was cancelled or nothing is attached.
    // Spins for spin_ns, then sleeps counted among the waiting consumers, so
    // that the publisher wakes it right after its publication.
    bool wait_for_publication(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns = 30'000);
    // Ends a wait in flight promptly, and makes every wait begun before the
    // matching resume_waits() return `cancelled` at once.  Calls nest.  To
    // close a client that another thread may be waiting on: cancel_waits(),
    // then wait for that thread to leave wait_for_frame, then close().
    void cancel_waits();
    void resume_waits();

    // The pieces of a wait for sleepers outside this class (sleep_word.hpp).
    // prepare_sleep() counts the client among the waiting consumers (through
    // its entry's mark, so that a client that dies uncounts itself at its
    // reaping) and returns the word to sleep on, as it stands now; the word
    // is also the one cancel_waits() wakes.  Nothing when detached.
    std::optional<SleepWord> prepare_sleep();
    // Ends it: no longer counted, cancel_waits() no longer wakes the word.
    // `woken`: a wake-up ended the sleep on `word` (which then tells the
    // client that this creation's publisher wakes its waiters).
    void end_sleep(const SleepWord& word, bool woken);
    // The latest frame, when it is newer than the last one this client
    // returned (checksum not verified: a read may still refuse it).
    std::optional<FrameKey> unread_frame();
    // Whether a cancel_waits() is in force.
    bool waits_cancelled() const;
    // Stamps the held entry's heartbeat, as a wait does between its sleeps.
    void stamp_heartbeat();

    // Writes one control record into this client's ring, claiming a reader
    // entry first when it holds none.  True when the record was published.
    bool send_control(uint32_t type, const void* data, size_t size);

    std::optional<HeaderReport> header_info();
    // The live creation parameters; nothing when detached.
    std::optional<CreationParams> creation_params();
    // Whether the region was created anew since `since` was read: in place
    // (another session or directory generation), or as another object that
    // the name now leads to.  A name that is gone is no new region: the
    // mapped one still serves whatever its publisher writes.  True when
    // nothing is attached.
    bool region_changed(const CreationParams& since);
    // The header's last_frame_number (acquire: the slot it names is
    // visible); 0 when detached.
    uint32_t latest_frame_number();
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
    // methods only, last: the *_unguarded forms below, which the methods use
    // for one another, never detach under their caller's feet.
    bool intact();
    bool claim_reader_slot_unguarded();
    bool load_directory_unguarded();
    // Makes the cache the directory of creation `session`, as complete as the
    // header's generation says, loading it again when not; false when that
    // creation is gone or its directory cannot be read.
    bool directory_for(uint64_t session);
    // `session` gets the slot's session_id; the frame is not remembered as
    // returned.
    bool read_latest_frame_unguarded(FrameView& frame, uint64_t& session);
    // The latest slot `s` and its frame, before any verification: its
    // frame_id, payload and session, when the slot holds one of the live
    // session inside the mapping (false, with the reason set, when not).
    bool latest_frame(struct LatestSlot& s, uint64_t& frame_id, uint32_t& payload_bytes,
                      const std::byte*& payload, uint64_t& session);
    // One attempt of read_latest_copy, and the attempts; as the above.
    bool copy_latest_once(FrameView& frame, uint64_t& session, const CopyPlace& place);
    bool read_latest_copy_unguarded(FrameView& frame, uint64_t& session, const CopyPlace& place);
    // Copies the records of `frame` (walked in `payload`, of slot `s`) to
    // `dest` and verifies the copy as verification_ says.
    bool copy_whole(const FrameView& frame, const std::vector<std::byte*>& dest,
                    const std::byte* payload, const struct LatestSlot& s, uint64_t frame_id,
                    uint32_t checksum);
    // The read a wait makes: in place, or a copy when options.copy_to is set.
    bool read_for_wait(FrameView& frame, uint64_t& session, const WaitOptions& options);
    // Whether the last failure was a refusal of the copy's destinations.
    bool copy_refused() const {
        return last_error_.error == Reason::bad_destination ||
               last_error_.error == Reason::destination_size;
    }
    // The records and header fields of a verified frame, into `frame`.
    static void fill_frame(FrameView& frame, const struct FrameSlotHeader& slot, uint64_t frame_id,
                           const std::byte* payload, uint32_t payload_bytes);
    WaitResult wait_for_frame_unguarded(FrameView& frame, const WaitOptions& options);
    bool send_control_unguarded(uint32_t type, const void* data, size_t size);
    CopyResult copy_latest_frame_unguarded(uint64_t newer_than, FrameCopy& meta,
                                           const std::function<std::byte*(uint32_t)>& place);

    RegionView view() const { return mapping_ ? mapping_->view() : RegionView{}; }
    RegionHeader* header() const { return view().header(); }
    void detach();
    // Replaces the mapping by a new attachment by name (the old one lives on
    // in the views that hold it); false, changing nothing, when it fails.
    bool reattach();
    // Whether the name leads to an object other than the mapped one (false
    // when it leads nowhere).
    bool name_leads_elsewhere() const;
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
    struct Latest {
        uint64_t session_id = 0;
        uint64_t frame_id = 0;
        uint32_t payload_bytes = 0;
    };
    // The slot last_frame_number names, when a read would look at it.
    std::optional<Latest> peek_latest() const;
    bool is_newer(const WaitOptions& options, uint64_t session, uint64_t frame_id) const;
    // Counts this client in waiting_consumers, through its entry's mark.
    bool wait_for_publication_unguarded(uint32_t seen, uint64_t timeout_ns, uint64_t spin_ns);
    // Remembers when a wait returned a frame, and the interval since the
    // previous frame when the wait saw both arrive (`waited`).
    void note_arrival(uint64_t session, uint64_t frame_id, uint32_t bytes, bool waited);
    // The window in which the next frame is due, when the publisher is fast.
    bool paced_window(uint64_t& from, uint64_t& to) const;
    // Checks last_frame_number in a busy loop until it differs from `number`
    // (true), `end` passes or a wait is cancelled.
    bool spin_until_change(const RegionHeader& h, uint32_t number, uint64_t end) const;
    void enter_waiting();
    void leave_waiting();
    void set_wake_word(const uint32_t* word);
    // The word a wait sleeps on, and what a wait notes after a sleep that
    // ended with the word changed.
    const uint32_t* sleep_word() const;
    void after_wake(bool woken, uint64_t session);
    // How one counted sleep ended.
    struct SleepEnd {
        bool slept = false;    // the futex wait was made
        bool changed = false;  // the word no longer held `number` at the last look
    };
    // One sleep counted among the waiting consumers while the wake word
    // holds `number`: enter waiting, fence, look again (with `order`), sleep
    // for the slice, at most `limit_ns`, and look once more.  Does not sleep
    // when the word changed or a cancel came.
    SleepEnd sleep_counted(uint32_t number, uint64_t limit_ns, std::memory_order order, bool hint);
    // Leaves waiting and forgets the wake word when a wait ends.
    struct WaitScope;
    // The progress of one wait_for_frame.
    struct FrameWait;
    // Reads the latest frame when it is newer than the wait asks and has not
    // failed its checks before; true when it was returned into `frame`.
    bool take_newer_frame(FrameView& frame, const WaitOptions& options, FrameWait& w);
    // What a frame wait does after a look that found nothing to return.
    enum class Next { look, timeout, sleep };
    // The busy loops before a sleep: once per wait for options.spin_ns, and
    // through the window where a fast publisher's next frame is due.  Sets
    // `limit` (how long the sleep may last) when it returns Next::sleep.
    Next spin_before_sleep(uint32_t number, const WaitOptions& options, FrameWait& w,
                           uint64_t& limit);

    // Takes the lock over the claimed entry `e` and says so in it.
    void lock_entry(ReaderEntry& e, uint64_t id);

    std::shared_ptr<ShmMapping> mapping_;
    int32_t reader_slot_ = -1;
    std::unique_ptr<EntryLock> entry_lock_;  // over the held entry's bytes, when taken
    uint64_t reader_id_ = 0;
    uint32_t claim_pid_ = 0;      // the process that claimed the entry
    uint32_t writer_number_ = 0;  // this Client's part of its ring writer key
    DirectoryCache directory_;
    bool directory_loaded_ = false;
    uint64_t directory_version_ = 0;
    std::string object_name_;
    ObjectId object_id_{};
    uint64_t next_follow_check_ = 0;  // steady ns
    uint64_t next_grow_attempt_ = 0;  // steady ns
    Failure last_error_;
    Verification verification_ = Verification::checksum;
    // read_latest_copy's copy of every payload byte outside the records'
    // data, at its payload offset: the records are walked again over it.
    std::unique_ptr<std::byte[]> copy_scratch_;
    size_t copy_scratch_bytes_ = 0;

    // The last frame handed to a caller, for "newer than the last one".
    uint64_t returned_session_ = 0;
    uint64_t returned_frame_id_ = 0;
    WaitState wait_;
};

}  // namespace zelk
