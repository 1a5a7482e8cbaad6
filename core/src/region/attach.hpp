// The one test every role applies to a header before it maps more of an
// object than the header: attaching consumers and inspectors, and the
// listing of regions, which reads candidates with pread().
#pragma once

#include <cstdint>
#include <zelk_core/open_error.hpp>
#include <zelk_core/region_format.hpp>

namespace zelk {

// What the test needs of a header, loaded once.
struct HeaderFacts {
    bool identity = false;       // magic, version and endian tag of this format
    uint64_t declared_size = 0;  // frames_offset + slots * slot_stride
    uint32_t slots = 0;
};

// Loads the facts from a header (mapped or copied); applies no test.
HeaderFacts header_facts(const RegionHeader& h);

// Reason::none when the header is one of this format that declares a
// size the object of `object_size` bytes holds, with frame slots; otherwise
// the first of not_region, bad_geometry, no_slots and truncated that applies.
Reason accept_header(const HeaderFacts& facts, uint64_t object_size);

}  // namespace zelk
