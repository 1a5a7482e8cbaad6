// A read-only view of a region: its header, directory and reader table, read
// live at every call.  Claims nothing and stores nothing into the region.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "directory.hpp"
#include "publisher_lock.hpp"
#include "reader_table.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace zelk {

// One reading of the whole region: the header report (its session_id,
// frame_seq and readers_connected are the report's), the directory and the
// reader table.
struct InspectReport {
    HeaderReport header{};
    uint32_t static_gen = 0;
    std::vector<StreamDescriptor> streams;
    std::vector<ReaderSnapshot> readers;
    bool publisher_alive = false;  // read last
};

class Inspector {
public:
    bool open(std::string_view name);
    void close();
    // What the last open found, for explaining a failure.
    const OpenResult& last_open() const { return last_open_; }
    // Whether a live publisher holds the region (publisher_lock.hpp).
    bool publisher_alive() const;

    std::optional<HeaderReport> header_info() const;
    // The live directory; records reaching past the mapping are not read.
    std::vector<StreamDescriptor> streams() const;
    std::vector<ReaderSnapshot> readers() const;
    std::optional<InspectReport> inspect() const;
    // The mapped header, for fields beyond the reports; null when detached.
    const RegionHeader* header() const { return mapping_.view().header(); }

private:
    ShmMapping mapping_;
    OpenResult last_open_;
};

}  // namespace zelk
