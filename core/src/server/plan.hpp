// The plan of a region: everything creation and resumption derive from the
// configuration before they touch an object, and the geometry words that
// creation stores and resumption compares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zelk_core/open_error.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/server.hpp>

namespace zelk {

struct RegionPlan {
    ServerConfig config;
    std::string object_name;  // in its display form when the name is bad
    std::string directory;
    uint32_t directory_size = 0;
    Layout layout{};
};

// One geometry word of the header and the value a region of the plan has
// there.
struct GeometryWord {
    uint32_t RegionHeader::* word;
    uint32_t value;
};

std::array<GeometryWord, 12> geometry(const RegionPlan& plan);

// The plan, or the reason in `why` when the configuration cannot be created.
std::optional<RegionPlan> plan_region(const ServerConfig& config,
                                      const std::vector<StreamDescriptor>& streams, Failure& why);

// Whether the mapped region is one of the plan, as written by a creation
// and its directory's one publication.
bool matches_plan(const RegionView& region, const RegionPlan& plan);

}  // namespace zelk
