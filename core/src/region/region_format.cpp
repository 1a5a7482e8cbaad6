#include <zelk_core/region_format.hpp>

namespace zelk {

std::optional<Layout> compute_layout(uint32_t slots, uint32_t reader_slots, uint32_t static_cap,
                                     uint32_t frame_bytes_cap, uint32_t control_per_reader) {
    const uint64_t static_bytes_cap = align64(static_cap);
    const uint64_t readers_offset = kStaticOffset + static_bytes_cap;
    const uint64_t control_offset = readers_offset + uint64_t{kReaderStride} * reader_slots;
    const uint64_t control_stride = align64(control_per_reader);
    const uint64_t frames_offset = align64(control_offset + reader_slots * control_stride);
    const uint64_t slot_stride = align64(frame_bytes_cap) + kSlotHeaderBytes;
    const uint64_t total = frames_offset + slots * slot_stride;

    // Each value is at most a few times 2^32, so none of the sums above wraps.
    // A header must never hold a truncated field, even when the total fits
    // (with no reader slots, a huge ring size would round to a 2^32 stride).
    for (uint64_t field : {static_bytes_cap, readers_offset, control_offset, control_stride,
                           frames_offset, slot_stride, total}) {
        if (field > kMaxRegionBytes) return std::nullopt;
    }
    return Layout{static_cast<uint32_t>(static_bytes_cap),
                  static_cast<uint32_t>(readers_offset),
                  static_cast<uint32_t>(control_offset),
                  static_cast<uint32_t>(control_stride),
                  static_cast<uint32_t>(frames_offset),
                  static_cast<uint32_t>(slot_stride),
                  total};
}

bool header_identity_ok(const RegionHeader& h) {
    // Acquire: pairs with the creator's release store of the magic, its last
    // of a creation, so that the rest of a region found valid is whole.
    return load_acquire(h.magic) == kMagic && load_relaxed(h.version_major) == kVersionMajor &&
           load_relaxed(h.version_minor) == kVersionMinor &&
           load_relaxed(h.endian_tag) == kEndianTag;
}

bool header_layout_ok(const RegionHeader& h) {
    if (load_relaxed(h.slot_stride) == 0 || load_relaxed(h.frames_offset) == 0 ||
        load_relaxed(h.frame_bytes_cap) == 0 || load_relaxed(h.reader_stride) == 0 ||
        load_relaxed(h.readers_offset) == 0) {
        return false;
    }
    if (load_relaxed(h.control_stride) != 0) {
        return load_relaxed(h.control_offset) != 0 && load_relaxed(h.control_per_reader) != 0;
    }
    return true;
}

uint64_t header_region_size(const RegionHeader& h) {
    return uint64_t{load_relaxed(h.frames_offset)} +
           uint64_t{load_relaxed(h.slots)} * load_relaxed(h.slot_stride);
}

HeaderReport read_header_report(const RegionHeader& h) {
    return HeaderReport{
        load_relaxed(h.magic),         load_relaxed(h.version_major),
        load_relaxed(h.version_minor), load_relaxed(h.session_id),
        load_relaxed(h.slots),         load_relaxed(h.frame_bytes_cap),
        load_relaxed(h.reader_slots),  load_relaxed(h.control_per_reader),
        load_relaxed(h.frame_seq),     load_relaxed(h.readers_connected),
    };
}

}  // namespace zelk
