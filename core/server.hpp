// The publisher: creates and owns a region, publishes frames into it, drains
// the consumers' control rings and tends the reader table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace zelk {

struct ServerConfig {
    std::string name;
    uint32_t slots = 3;
    uint32_t reader_slots = 16;
    uint32_t static_bytes_cap = 0;
    uint32_t frame_bytes_cap = 0;
    uint32_t control_per_reader = 0;
};

class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Releases any current region, then sizes, creates, maps and initialises
    // the named one.  False, with nothing mapped, when refused.
    bool create(const ServerConfig& config, std::vector<StreamDescriptor> streams);
    // Lets go of the region; never removes its name nor writes into it.
    void destroy();

    bool is_mapped() const { return header_ != nullptr; }
    std::optional<HeaderReport> header_info() const;

private:
    RegionView view() const { return mapping_.view(); }

    ServerConfig config_;
    ShmMapping mapping_;
    RegionHeader* header_ = nullptr;
    uint32_t frames_offset_ = 0;
    uint32_t readers_offset_ = 0;
    std::string directory_;
    uint64_t session_id_ = 0;
    std::vector<StreamDescriptor> streams_;
};

}  // namespace zelk
