#include "inspector.hpp"

#include <algorithm>

#include "atomic.hpp"

namespace zelk {

bool Inspector::open(std::string_view name) {
    close();
    last_open_ = attach_region(name, mapping_);
    return bool(last_open_);
}

void Inspector::close() { mapping_.unmap(); }

bool Inspector::intact() {
    if (!mapping_.damaged()) return true;
    close();
    return false;
}

std::optional<HeaderReport> Inspector::header_info() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*h);
    if (!intact()) return std::nullopt;
    return report;
}

std::vector<StreamDescriptor> Inspector::streams() {
    std::vector<StreamDescriptor> streams = read_streams();
    if (!intact()) return {};
    return streams;
}

std::vector<ReaderSnapshot> Inspector::readers() {
    std::vector<ReaderSnapshot> readers = read_readers();
    if (!intact()) return {};
    return readers;
}

std::vector<StreamDescriptor> Inspector::read_streams() const {
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    const RegionView region = mapping_.view();
    const uint64_t offset = load_relaxed(h->static_offset);
    if (offset >= region.size) return {};
    const uint64_t size = std::min<uint64_t>(load_relaxed(h->static_size), region.size - offset);
    return read_directory(region.base + offset, size);
}

std::vector<ReaderSnapshot> Inspector::read_readers() const {
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    return snapshot_entries(mapping_.view(), *h, load_relaxed(h->readers_offset));
}

std::optional<InspectReport> Inspector::inspect() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    InspectReport r;
    r.header = read_header_report(*h);
    r.static_gen = load_relaxed(h->static_gen);
    r.streams = read_streams();
    r.readers = read_readers();
    if (!intact()) return std::nullopt;
    return r;
}

}  // namespace zelk
