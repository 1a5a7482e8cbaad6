// The reports of zelk-inspect, as aligned text and as JSON: one region's
// state, and the list of regions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <zelk_core/inspector.hpp>

#include "inspector/list_regions.hpp"

namespace zelk::inspect {

// One reading of the region and the steady clock just after it.
struct Sample {
    InspectReport report;
    uint64_t now = 0;
    uint64_t wall_ns = 0;  // the wall clock at the same moment
};

// `watch` adds the frames per second (and, in JSON, a timestamp); `fps` is
// absent for the first report of a watch.
std::string text_report(const std::string& object_name, const Sample& s, bool watch,
                        std::optional<double> fps);
// The keys and values of Inspector.inspect(), with each reader's age and lag.
std::string json_report(const Sample& s, bool watch, std::optional<double> fps);

std::string list_text(const std::vector<ListedRegion>& regions);
std::string list_json(const std::vector<ListedRegion>& regions);

}  // namespace zelk::inspect
