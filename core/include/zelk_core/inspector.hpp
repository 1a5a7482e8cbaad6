// A read-only view of a region: its header, directory and reader table, read
// live at every call.  Claims nothing and stores nothing into the region, so
// neither the publisher nor the consumers see it.
//
//   zelk::Inspector inspector;
//   if (!inspector.open("camera"))
//       std::puts(zelk::describe_open_error(inspector.last_open(), "/camera").c_str());
//   else if (auto report = inspector.inspect()) ...
//
// The reports are unchecked readings of shared memory: an entry can show in
// use with no reader_id yet, and counts can lag the table.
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

// The latest published frame as its slot header tells, unverified.
struct LatestFrame {
    uint64_t frame_id = 0;
    uint32_t payload_bytes = 0;
    uint64_t published_ns = 0;  // steady clock; 0 when its publisher did not say
};

// One reading of the whole region: the header report (its session_id,
// frame_seq and readers_connected are the report's), the directory and the
// reader table.
struct InspectReport {
    HeaderReport header{};
    uint32_t static_gen = 0;
    std::vector<StreamDescriptor> streams;
    std::vector<ReaderSnapshot> readers;
    bool publisher_alive = false;  // read last
    // Fewer entries were listed than the header's reader_slots (see readers()).
    bool readers_cut = false;
    uint32_t waiting_consumers = 0;     // consumers asleep waiting for a frame
    std::optional<LatestFrame> latest;  // none before the first publication
};

class Inspector {
public:
    bool open(std::string_view name);
    void close();
    // What the last open found, for explaining a failure.
    const Failure& last_open() const { return last_open_; }
    // Whether a live publisher holds the region (publisher_lock.hpp).
    bool publisher_alive() const;

    // Each report is empty (nullopt, no entries) and the inspector closed
    // when the object shrank under the mapping while it was read.
    std::optional<HeaderReport> header_info();
    // The live directory; records reaching past the mapping are not read.
    std::vector<StreamDescriptor> streams();
    // The reader table, as far as a region of this size holds one in
    // earnest: entries i < reader_slots that end before the next area
    // (control rings or frame slots) and before the first part of the object
    // never written (a forged reader_slots in a large sparse object must not
    // make the inspector list millions of entries, nor make the system supply
    // the memory behind them).  `cut` tells when fewer than reader_slots were
    // listed.
    std::vector<ReaderSnapshot> readers(bool* cut = nullptr);
    std::optional<InspectReport> inspect();
    // The mapped header, for fields beyond the reports; null when detached.
    const RegionHeader* header() const { return mapping_.view().header(); }

private:
    // False, with the inspector closed, when the object shrank under the
    // mapping since the last check (fault_guard.hpp).
    bool intact();
    std::vector<StreamDescriptor> read_streams() const;
    std::vector<ReaderSnapshot> read_readers(bool& cut) const;
    std::optional<LatestFrame> read_latest() const;

    ShmMapping mapping_;
    Failure last_open_;
};

}  // namespace zelk
