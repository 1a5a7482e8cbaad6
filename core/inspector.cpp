#include "inspector.hpp"

#include <algorithm>
#include <cerrno>

#include "atomic.hpp"

namespace zelk {

bool Inspector::fail(OpenError error) {
    mapping_.unmap();
    last_error_ = error;
    return false;
}

bool Inspector::open(std::string_view name) {
    close();
    declared_size_ = object_size_ = 0;
    std::string object_name;
    if (!shm_object_name(name, object_name)) return fail(OpenError::bad_name);
    if (!mapping_.open_object(object_name)) {
        return fail(errno == ENOENT ? OpenError::missing : OpenError::no_access);
    }
    // Same checks as a consumer's open: nothing past the object's end is
    // ever mapped or read.
    object_size_ = mapping_.object_size();
    if (object_size_ < kHeaderBytes) return fail(OpenError::not_region);
    if (!mapping_.map(kHeaderBytes)) return fail(OpenError::map_failed);
    const RegionHeader& probe = *mapping_.view().header();
    if (!header_identity_ok(probe)) return fail(OpenError::not_region);
    declared_size_ = header_region_size(probe);
    if (load_relaxed(probe.slots) == 0 || declared_size_ < kHeaderBytes ||
        declared_size_ > kMaxRegionBytes) {
        return fail(OpenError::bad_geometry);
    }
    object_size_ = mapping_.object_size();
    if (object_size_ < declared_size_) return fail(OpenError::truncated);
    if (!mapping_.map(declared_size_)) return fail(OpenError::map_failed);
    if (!header_identity_ok(*mapping_.view().header())) return fail(OpenError::not_region);
    last_error_ = OpenError::none;
    return true;
}

void Inspector::close() { mapping_.unmap(); }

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
    r.session_id = load_relaxed(h->session_id);
    r.static_gen = load_relaxed(h->static_gen);
    r.frame_seq = load_relaxed(h->frame_seq);
    r.readers_connected = load_relaxed(h->readers_connected);
    r.streams = streams();
    r.readers = readers();
    return r;
}

}  // namespace zelk
