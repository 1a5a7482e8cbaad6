// Why an existing region could not be attached, and the words every role
// reports for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace zelk {

enum class OpenError {
    none,
    bad_name,      // holds a zero byte
    missing,       // no object of that name
    no_access,     // the object exists but cannot be opened read-write
    not_region,    // too short for a header, or not a header of this format
    bad_geometry,  // a declared size below a header or of 4 GiB and more
    no_slots,      // a header without frame slots
    truncated,     // shorter than the size its header declares
    map_failed,
    shrank,        // cut short by another process while it was being read
};

// The words for each reason, one row per enumerator in the enum's order.  In
// the words, {name} stands for the object name, {version} for this format's
// version, {declared_size} and {object_size} for the sizes of OpenResult and
// {system_error} for the text of its errno.  A new reason adds an enumerator
// above and its row here.
struct OpenErrorWords {
    OpenError error;
    const char* words;
};
inline constexpr OpenErrorWords kOpenErrorWords[] = {
    {OpenError::none, ""},
    {OpenError::bad_name, "a region name cannot hold a zero byte"},
    {OpenError::missing, "no shared-memory region named {name}"},
    {OpenError::no_access, "cannot open {name}: {system_error}"},
    {OpenError::not_region, "{name} is not a region of this format (version {version})"},
    {OpenError::bad_geometry,
     "{name} has an invalid geometry: its header declares {declared_size} bytes"},
    {OpenError::no_slots, "{name} has an invalid geometry: no frame slots"},
    {OpenError::truncated,
     "{name} is shorter than its header declares: {object_size} bytes, {declared_size} declared"},
    {OpenError::map_failed, "cannot map {name}: {system_error}"},
    {OpenError::shrank, "{name} shrank while it was read"},
};

constexpr bool open_error_words_in_order() {
    for (size_t i = 0; i < std::size(kOpenErrorWords); ++i) {
        if (static_cast<size_t>(kOpenErrorWords[i].error) != i) return false;
    }
    return true;
}
static_assert(open_error_words_in_order(), "one row per OpenError, in the enum's order");

struct OpenResult {
    OpenError error = OpenError::none;
    int system_error = 0;        // errno of a failed system call, else 0
    uint64_t declared_size = 0;  // frames_offset + slots * slot_stride, once read
    uint64_t object_size = 0;    // the object's size, once known
    explicit operator bool() const { return error == OpenError::none; }
};

// One line saying why the object `object_name` could not be attached; empty
// for OpenError::none.
std::string describe_open_error(const OpenResult& result, std::string_view object_name);

}  // namespace zelk
