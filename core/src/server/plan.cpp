/*
 * Turns a server configuration and its stream list into a RegionPlan, and tests whether a mapped
 * region agrees with one. plan_region checks the configuration, serialises the streams into the
 * directory and computes the layout from that directory's size, so the steps must run in this
 * order. matches_plan then holds a region's header words and directory bytes against the finished
 * plan. Both sides of the geometry come from one table, and nothing here writes to a region.
 */
#include "server/plan.hpp"

#include <cstring>
#include <zelk_core/atomic.hpp>
#include <zelk_core/directory.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/shm_mapping.hpp>

namespace zelk {

namespace {

// The checks of a configuration that need no object.
Failure check_config(const ServerConfig& config, const std::string& object_name,
                     const std::vector<StreamDescriptor>& streams) {
    if (config.name.empty()) return failure(Reason::invalid_name, 0, "the name is empty");
    if (config.name.find('\0') != std::string::npos) {
        return failure(Reason::invalid_name, 0, "it holds a zero byte");
    }
    // The search starts at index 1 to pass over the leading slash, so "/a" is accepted and "/a/b"
    // is refused.
    if (object_name.find('/', 1) != std::string::npos) {
        return failure(Reason::invalid_name, 0, "a slash after the leading one");
    }
    if (config.slots == 0) return failure(Reason::invalid_layout, 0, "slots is 0");
    if (config.frame_bytes_cap == 0) {
        return failure(Reason::invalid_layout, 0, "frame_bytes_cap is 0");
    }
    // Readers decode names strictly (other writers of the format exist), so
    // one name that is not UTF-8 would make every directory read fail.
    for (const StreamDescriptor& s : streams) {
        if (!valid_utf8(s.name)) {
            return failure(Reason::invalid_layout, 0, "a stream name is not valid UTF-8");
        }
    }
    // A default Failure carries Reason::none, which plan_region takes as a pass.
    return {};
}

}  // namespace

// A static_bytes_cap of 0 means the static area is sized to the directory itself: with a directory
// of 300 bytes, a cap of 0 gives 300 and a cap of 512 stays 512.
std::optional<Layout> layout_for(const ServerConfig& config, uint32_t directory_bytes) {
    const uint32_t static_cap =
        config.static_bytes_cap == 0 ? directory_bytes : config.static_bytes_cap;
    return compute_layout(config.slots, config.reader_slots, static_cap, config.frame_bytes_cap,
                          config.control_per_reader);
}

// The array's length must match the entries listed: a missing one would be left with a null member
// pointer, which matches_plan would read through.
std::array<GeometryWord, 12> geometry(const RegionPlan& plan) {
    const ServerConfig& c = plan.config;
    const Layout& l = plan.layout;
    return {{
        {&RegionHeader::static_offset, kStaticOffset},
        {&RegionHeader::static_bytes_cap, l.static_bytes_cap},
        {&RegionHeader::slots, c.slots},
        {&RegionHeader::slot_stride, l.slot_stride},
        {&RegionHeader::frames_offset, l.frames_offset},
        {&RegionHeader::frame_bytes_cap, c.frame_bytes_cap},
        {&RegionHeader::readers_offset, l.readers_offset},
        {&RegionHeader::control_offset, l.control_offset},
        {&RegionHeader::reader_slots, c.reader_slots},
        {&RegionHeader::reader_stride, kReaderStride},
        {&RegionHeader::control_stride, l.control_stride},
        {&RegionHeader::control_per_reader, c.control_per_reader},
    }};
}

std::optional<RegionPlan> plan_region(const ServerConfig& config,
                                      const std::vector<StreamDescriptor>& streams, Failure& why) {
    RegionPlan plan{config, display_object_name(config.name), write_directory(streams), 0, {}};
    why = check_config(config, plan.object_name, streams);
    if (why.error != Reason::none) return std::nullopt;
    const auto too_large = failure(Reason::invalid_layout, 0, "the region would reach 4 GiB");
    // Tested before the cast below, which would otherwise cut an oversized length down to 32 bits.
    if (plan.directory.size() > kMaxRegionBytes) {
        why = too_large;
        return std::nullopt;
    }
    plan.directory_size = static_cast<uint32_t>(plan.directory.size());
    // A cap of 256 with a directory of 300 bytes is refused, and the failure carries the 300.
    if (config.static_bytes_cap != 0 && config.static_bytes_cap < plan.directory_size) {
        why = failure(Reason::invalid_layout, plan.directory_size,
                      "static_bytes_cap is smaller than the stream directory");
        return std::nullopt;
    }
    const std::optional<Layout> layout = layout_for(config, plan.directory_size);
    if (!layout) {
        why = too_large;
        return std::nullopt;
    }
    plan.layout = *layout;
    return plan;
}

// The header is dereferenced unchecked, so the region must have one.
bool matches_plan(const RegionView& region, const RegionPlan& plan) {
    const RegionHeader& h = *region.header();
    const std::byte* area = region.span(kStaticOffset, plan.directory_size);
    if (region.size < plan.layout.total || area == nullptr) return false;
    // The generation expected is 1 after the directory's single publication, or 0 when the
    // directory is empty and none was made.
    if (load_relaxed(h.static_size) != plan.directory_size ||
        load_relaxed(h.static_gen) != (plan.directory.empty() ? 0u : 1u)) {
        return false;
    }
    for (const GeometryWord& g : geometry(plan)) {
        if (load_relaxed(h.*g.word) != g.value) return false;
    }
    return std::memcmp(area, plan.directory.data(), plan.directory_size) == 0;
}

}  // namespace zelk
