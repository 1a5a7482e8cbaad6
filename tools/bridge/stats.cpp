/*
 * Turns one side's running totals and latency samples into a line on stdout, then moves the
 * baselines so that the next line's rates cover only the time since this one.
 */
#include "stats.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace zelk::bridge {

void Stats::print(const char* mode, uint64_t now_ns) {
    uint64_t p50 = 0, worst = 0;
    if (!latency_ns.empty()) {
        // The upper median: of 4 samples, index 2, the third smallest. Reordering is harmless, as
        // the samples are cleared below.
        auto mid = latency_ns.begin() + latency_ns.size() / 2;
        std::nth_element(latency_ns.begin(), mid, latency_ns.end());
        p50 = *mid;
        worst = *std::max_element(latency_ns.begin(), latency_ns.end());
    }
    // Falls back to one second when no time has passed, so the rates never divide by zero.
    const double s = now_ns > last_print_ns ? double(now_ns - last_print_ns) / 1e9 : 1.0;
    std::printf("%s frames=%" PRIu64 " bytes=%" PRIu64 " dropped=%" PRIu64 " failed=%" PRIu64
                " control=%" PRIu64 " control_dropped=%" PRIu64 " too_large=%" PRIu64
                " not_created=%" PRIu64 " refused_by_peer=%" PRIu64 " peers_refused=%" PRIu64
                " fps=%.1f MBps=%.1f latency_us_p50=%.1f latency_us_max=%.1f\n",
                mode, frames, bytes, dropped, failed, control, control_dropped, too_large,
                not_created, refused_by_peer, zap != nullptr ? zap->refused() : uint64_t{0},
                double(frames - last_frames) / s, double(bytes - last_bytes) / s / 1e6,
                double(p50) / 1e3, double(worst) / 1e3);
    std::fflush(stdout);
    // Makes room again for sample(), which ignores new values once 100,000 are held.
    latency_ns.clear();
    last_frames = frames;
    last_bytes = bytes;
    last_print_ns = now_ns;
    // Counted from this print, so a late one causes no burst.
    next_print_ns = now_ns + 1'000'000'000;
}

}  // namespace zelk::bridge
