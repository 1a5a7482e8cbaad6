// The counters of one side of the bridge, printed once a second with --stats.
#pragma once

#include <cstdint>
#include <vector>
#include <zelk_core/clock.hpp>

#include "keys.hpp"

namespace zelk::bridge {

struct Stats {
    uint64_t frames = 0, bytes = 0, dropped = 0, failed = 0;
    uint64_t control = 0, control_dropped = 0;
    uint64_t too_large = 0;            // layouts refused for --max-region-bytes
    uint64_t not_created = 0;          // recv: layouts whose region could not be created
    uint64_t refused_by_peer = 0;      // send: refusals of its layout by the receiver
    std::vector<uint64_t> latency_ns;  // samples of the current second
    uint64_t last_frames = 0, last_bytes = 0;
    uint64_t next_print_ns = 0;
    uint64_t last_print_ns = steady_now_ns();
    const ZapHandler* zap = nullptr;  // the binding side's, with keys: its refusals

    void sample(uint64_t ns) {
        if (latency_ns.size() < 100'000) latency_ns.push_back(ns);
    }

    // One line of key=value pairs: totals, then the rates and the median and
    // worst latency of the last second.
    void print(const char* mode, uint64_t now_ns);
};

}  // namespace zelk::bridge
