/*
 * Reads a region's header, streams and reader entries through one mapping that open() sets up;
 * without a header the queries return nothing or an empty list.
 */
#include "inspector.hpp"

#include <algorithm>

#include "atomic.hpp"

namespace zelk {

bool Inspector::open(std::string_view name) {
    // Dropped before the new attach, so a failed open leaves no earlier region to query.
    close();
    last_open_ = attach_region(name, mapping_);
    return bool(last_open_);
}

void Inspector::close() { mapping_.unmap(); }

bool Inspector::publisher_alive() const {
    return mapping_.mapped() && publisher_lock_held(mapping_.fd());
}

std::optional<HeaderReport> Inspector::header_info() const {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    return read_header_report(*h);
}

std::vector<StreamDescriptor> Inspector::streams() const {
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    const RegionView region = mapping_.view();
    const uint64_t offset = load_relaxed(h->static_offset);
    if (offset >= region.size) return {};
    // The offset check above keeps this subtraction from wrapping; in a 4096-byte region, offset
    // 4000 with size 200 is cut to 96 bytes.
    const uint64_t size = std::min<uint64_t>(load_relaxed(h->static_size), region.size - offset);
    return read_directory(region.base + offset, size);
}

std::vector<ReaderSnapshot> Inspector::readers() const {
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    return snapshot_entries(mapping_.view(), *h, load_relaxed(h->readers_offset));
}

std::optional<InspectReport> Inspector::inspect() const {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    InspectReport r;
    // The parts are read one after another, so a region changing meanwhile can give a report that
    // mixes moments.
    r.header = read_header_report(*h);
    r.static_gen = load_relaxed(h->static_gen);
    r.streams = streams();
    r.readers = readers();
    r.publisher_alive = publisher_alive();
    return r;
}

}  // namespace zelk
