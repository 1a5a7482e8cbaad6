// Why a call failed, and the words every role reports for it: why an existing
// region could not be attached, why a region could not be created, why a
// frame or a control message was refused.  One table serves the classes'
// last_error and zelk-inspect alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace zelk {

enum class Reason {
    none,
    bad_name,      // holds a zero byte
    missing,       // no object of that name
    no_access,     // the object exists but cannot be opened read-write
    not_region,    // too short for a header, or not a header of this format
    bad_geometry,  // a declared size below a header or of 4 GiB and more
    no_slots,      // a header without frame slots
    truncated,     // shorter than the size its header declares
    map_failed,
    shrank,  // cut short by another process while it was being read
    // Creation.
    invalid_name,     // empty, or a slash after the leading one ({detail})
    invalid_layout,   // a geometry field that cannot be ({detail})
    create_failed,    // the object could not be created or opened
    no_memory,        // the system cannot back the region's size
    other_owner,      // the object belongs to another user ({count} is its uid)
    publisher_alive,  // a live publisher in another process holds the region
    // Calls on an attached object.
    not_open,           // nothing is mapped
    taken_over,         // another Server of this process created the region again
    stale_handle,       // a frame handle of a region no longer mapped
    frame_full,         // the record does not fit the frame ({count} bytes)
    no_frame,           // no frame published yet
    frame_unverified,   // the latest frame did not verify (being rewritten, or damaged)
    no_control,         // the region has no room for control messages
    reader_table_full,  // every reader entry held ({count} entries)
    message_too_large,  // larger than a control ring can hold ({count} bytes)
    ring_full,          // the publisher has not drained the ring yet
    ring_busy,          // another holder of the entry is writing the ring
    reserved_type,      // message type 0, the rings' padding
    not_own_name,       // unlink: the name leads to another object, or to none
    bad_destination,    // a copy destination overlaps another or the region ({detail})
    destination_size,   // a copy destination is not its record's size ({count} bytes)
    no_publisher,       // no live publisher holds the region
};

// The words for each reason, one row per enumerator in the enum's order.  In
// the words, {name} stands for the object name, {version} for this format's
// version, {declared_size}, {object_size}, {count} and {detail} for the
// fields of Failure and {system_error} for the text of its errno.  A new reason adds an
// enumerator above and its row here.
struct OpenErrorWords {
    Reason error;
    const char* words;
};
inline constexpr OpenErrorWords kOpenErrorWords[] = {
    {Reason::none, ""},
    {Reason::bad_name, "a region name cannot hold a zero byte"},
    {Reason::missing, "no shared-memory region named {name}"},
    {Reason::no_access, "cannot open {name}: {system_error}"},
    {Reason::not_region, "{name} is not a region of this format (version {version})"},
    {Reason::bad_geometry,
     "{name} has an invalid geometry: its header declares {declared_size} bytes"},
    {Reason::no_slots, "{name} has an invalid geometry: no frame slots"},
    {Reason::truncated,
     "{name} is shorter than its header declares: {object_size} bytes, {declared_size} declared"},
    {Reason::map_failed, "cannot map {name}: {system_error}"},
    {Reason::shrank, "{name} shrank while it was read"},
    {Reason::invalid_name, "invalid region name {name}: {detail}"},
    {Reason::invalid_layout, "invalid layout: {detail}"},
    {Reason::create_failed, "cannot create {name}: {system_error}"},
    {Reason::no_memory,
     "not enough shared memory for {name}: {declared_size} bytes needed ({system_error})"},
    {Reason::other_owner, "{name} belongs to another user (uid {count})"},
    {Reason::publisher_alive, "{name} is held by a live publisher in another process"},
    {Reason::not_open, "no region is open"},
    {Reason::taken_over, "{name} was created again by another Server of this process"},
    {Reason::stale_handle, "the frame handle belongs to a region no longer mapped"},
    {Reason::frame_full, "the record of {count} bytes does not fit the rest of the frame"},
    {Reason::no_frame, "no frame has been published in {name} yet"},
    {Reason::frame_unverified, "the latest frame of {name} did not verify"},
    {Reason::no_control, "{name} has no room for control messages"},
    {Reason::reader_table_full,
     "the reader table of {name} is full: every one of its {count} entries is held"},
    {Reason::message_too_large,
     "a control message of {count} bytes is larger than the control ring"},
    {Reason::ring_full, "the control ring is full: the publisher has not drained it"},
    {Reason::ring_busy,
     "the reader entry was taken over while sending: the message was not written"},
    {Reason::reserved_type, "message type 0 is reserved (the rings' padding)"},
    {Reason::not_own_name, "the name {name} no longer leads to this Server's region"},
    {Reason::bad_destination, "a copy destination {detail}: nothing was copied"},
    {Reason::destination_size,
     "the buffer for stream {detail} is not the size of its record ({count} bytes): nothing was "
     "copied"},
    {Reason::no_publisher, "no live publisher holds {name}"},
};

constexpr bool open_error_words_in_order() {
    for (size_t i = 0; i < std::size(kOpenErrorWords); ++i) {
        if (static_cast<size_t>(kOpenErrorWords[i].error) != i) return false;
    }
    return true;
}
static_assert(open_error_words_in_order(), "one row per Reason, in the enum's order");

struct Failure {
    Reason error = Reason::none;
    int system_error = 0;        // errno of a failed system call, else 0
    uint64_t declared_size = 0;  // frames_offset + slots * slot_stride, once read
    uint64_t object_size = 0;    // the object's size, once known
    uint64_t count = 0;          // a number the words name (entries, bytes, uid)
    const char* detail = "";     // a fixed text the words name (a field); never null
    explicit operator bool() const { return error == Reason::none; }
};

// The same record for every failure, not only attaching.
// The names these types had first, kept for code written against them.
using OpenError = Reason;
using OpenResult = Failure;

inline Failure failure(Reason reason, uint64_t count = 0, const char* detail = "") {
    Failure f;
    f.error = reason;
    f.count = count;
    f.detail = detail;
    return f;
}

// One line saying why the object `object_name` could not be attached; empty
// for Reason::none.
std::string describe_open_error(const Failure& result, std::string_view object_name);

}  // namespace zelk
