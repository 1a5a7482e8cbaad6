// A read-only view of a region: its header, directory and reader table, read
// live at every call.  Claims nothing and stores nothing into the region.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "directory.hpp"
#include "reader_table.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace zelk {

// Why an open failed; the Python class reports only success or failure.
enum class OpenError {
    none,
    bad_name,       // holds a zero byte
    missing,        // no object of that name
    no_access,      // the object exists but cannot be opened read-write
    not_region,     // too short for a header, or not a header of this format
    bad_geometry,   // no slots, or a declared size of 0 or 4 GiB and more
    truncated,      // shorter than the size its header declares
    map_failed,
};

struct InspectReport {
    uint64_t session_id = 0;
    uint32_t static_gen = 0;
    uint64_t frame_seq = 0;
    uint32_t readers_connected = 0;
    std::vector<StreamDescriptor> streams;
    std::vector<ReaderSnapshot> readers;
};

class Inspector {
public:
    bool open(std::string_view name);
    void close();
    bool is_open() const { return mapping_.mapped(); }
    OpenError last_error() const { return last_error_; }
    // Declared and actual sizes seen by the last open, for explaining a failure.
    uint64_t declared_size() const { return declared_size_; }
    uint64_t object_size() const { return object_size_; }

    std::optional<HeaderReport> header_info() const;
    // The live directory; records reaching past the mapping are not read.
    std::vector<StreamDescriptor> streams() const;
    std::vector<ReaderSnapshot> readers() const;
    std::optional<InspectReport> inspect() const;
    // Raw header fields a monitor may want beyond the report.
    const RegionHeader* header() const { return mapping_.view().header(); }

private:
    bool fail(OpenError error);

    ShmMapping mapping_;
    OpenError last_error_ = OpenError::none;
    uint64_t declared_size_ = 0;
    uint64_t object_size_ = 0;
};

}  // namespace zelk
