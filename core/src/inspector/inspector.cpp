/*
 * Copies a region's header, stream directory, reader table and latest frame out of the mapping
 * that open() attaches. The public reads copy first and call intact() last, because damage to the
 * mapping can arise during the copying itself. On damage they discard the result and close the
 * mapping, so open() is needed again. The read_ helpers leave that test to their caller, which
 * lets inspect() combine them under a single one.
 */
#include <algorithm>
#include <zelk_core/atomic.hpp>
#include <zelk_core/entry_lock.hpp>
#include <zelk_core/inspector.hpp>

#include "region/latest_slot.hpp"

namespace zelk {

bool Inspector::open(std::string_view name) {
    close();
    last_open_ = attach_region(name, mapping_);
    return bool(last_open_);
}

void Inspector::close() { mapping_.unmap(); }

bool Inspector::publisher_alive() const {
    return mapping_.mapped() && region_publisher_alive(mapping_.fd(), *header());
}

// Call it after the reads it vouches for. It may unmap the region, so a header pointer or view
// taken earlier must not be used once it returns false.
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

std::vector<ReaderSnapshot> Inspector::readers(bool* cut) {
    bool was_cut = false;
    std::vector<ReaderSnapshot> readers = read_readers(was_cut);
    // Written before the damage test: when the list comes back empty for damage, this still
    // describes the discarded read.
    if (cut != nullptr) *cut = was_cut;
    if (!intact()) return {};
    return readers;
}

std::vector<StreamDescriptor> Inspector::read_streams() const {
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    const RegionView region = mapping_.view();
    const uint64_t offset = load_relaxed(h->static_offset);
    if (offset >= region.size) return {};
    // The size comes from the region itself, so it is cut to what follows the offset: offset 4096
    // and size 10000 in a region of 8192 bytes give 4096. The test above keeps the subtraction
    // from wrapping.
    const uint64_t size = std::min<uint64_t>(load_relaxed(h->static_size), region.size - offset);
    return read_directory(region.base + offset, size);
}

std::vector<ReaderSnapshot> Inspector::read_readers(bool& cut) const {
    cut = false;
    const RegionHeader* h = header();
    if (h == nullptr) return {};
    const RegionView region = mapping_.view();
    const uint32_t offset = load_relaxed(h->readers_offset);
    uint64_t end = mapping_.backed_until(offset);
    // The table ends where the nearest later part begins: readers at 4096, control at 8192 and
    // frames at 12288 give 8192, if that much is backed. Offsets at or before the table do not
    // limit it.
    for (const uint32_t next : {load_relaxed(h->control_offset), load_relaxed(h->frames_offset)}) {
        if (next > offset && next < end) end = next;
    }
    const RegionView table{region.base, std::min(end, region.size)};
    const uint32_t declared = load_relaxed(h->reader_slots);
    std::vector<ReaderSnapshot> readers;
    const uint32_t stride = load_relaxed(h->reader_stride);
    for_each_entry(table, TableGeometry{offset, stride, declared},
                   [&](uint32_t, const ReaderEntry& e) {
                       readers.push_back(snapshot_with_liveness(mapping_.fd(), region, e));
                       return true;
                   });
    cut = readers.size() < declared;
    return readers;
}

std::optional<LatestFrame> Inspector::read_latest() const {
    const RegionView region = mapping_.view();
    const RegionHeader* h = region.header();
    if (h == nullptr) return std::nullopt;
    // A slot taken for a later frame while it was read is read again: its
    // fields would be of two frames.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LatestSlot s = latest_slot(region);
        if (s.found != LatestSlot::Found::slot) return std::nullopt;
        // Acquire: the fields after it are of this frame_id's publication,
        // unless still_latest then finds the slot taken again.
        const uint64_t frame_id = load_acquire(s.slot->frame_id);
        const LatestFrame f{frame_id, load_relaxed(s.slot->payload_bytes),
                            load_relaxed(s.slot->published_ns)};
        // A slot that this creation has not published into holds no frame.
        if (f.frame_id == 0 || load_relaxed(s.slot->session_id) != load_relaxed(h->session_id))
            return std::nullopt;
        if (still_latest(*h, s, frame_id)) return f;
    }
    // Overtaken three times: giving up keeps a fast publisher from holding the caller here, and
    // looks the same as having no frame.
    return std::nullopt;
}

// The parts are read one after another while a publisher may be writing, so they need not belong
// to one instant; the streams may be newer than static_gen.
std::optional<InspectReport> Inspector::inspect() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    InspectReport r;
    r.header = read_header_report(*h);
    r.static_gen = load_relaxed(h->static_gen);
    r.streams = read_streams();
    r.readers = read_readers(r.readers_cut);
    r.publisher_alive = publisher_alive();
    r.waiting_consumers = load_relaxed(h->waiting_consumers);
    r.latest = read_latest();
    if (!intact()) return std::nullopt;
    return r;
}

}  // namespace zelk
