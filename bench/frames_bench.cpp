// Publishing and reading one-stream frames with the core classes, beside the
// checksum's own time for the same payload and a publication that does only
// what the format asks (no wake-up of waiting consumers), all measured in one
// run.
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "atomic.hpp"
#include "checksum.hpp"
#include "client.hpp"
#include "frame_format.hpp"
#include "server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median over seven runs of the time of one call, in nanoseconds; each run
// repeats the call until it has taken about 20 ms.
template <class F>
double per_call_ns(F&& f) {
    f();
    size_t n = 1;
    for (;;) {
        const auto t = Clock::now();
        for (size_t i = 0; i < n; ++i) f();
        if (Clock::now() - t > std::chrono::milliseconds(20)) break;
        n *= 2;
    }
    std::vector<double> runs;
    for (int r = 0; r < 7; ++r) {
        const auto t = Clock::now();
        for (size_t i = 0; i < n; ++i) f();
        runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / n);
    }
    std::sort(runs.begin(), runs.end());
    return runs[3];
}

// A publication by the format alone, as a process that knows nothing of
// waiting consumers makes it: checksum, frame_seq, the slot, last_frame_number.
void publish_format_only(zelk::RegionHeader& h, zelk::FrameSlotHeader& slot, uint32_t bytes,
                         uint32_t frame_number) {
    using namespace zelk;
    const auto payload = reinterpret_cast<const std::byte*>(&slot) + kSlotHeaderBytes;
    const uint32_t checksum = frame_checksum(payload, bytes);
    const uint64_t frame_id = fetch_add_seq_cst(h.frame_seq, 1) + 1;
    store_relaxed(slot.payload_bytes, bytes);
    store_relaxed(slot.tlv_count, 1u);
    store_relaxed(slot.session_id, load_relaxed(h.session_id));
    store_relaxed(slot.sim_time, 0.0);
    store_relaxed(slot.checksum, checksum);
    store_release(slot.frame_id, frame_id);
    store_release(h.last_frame_number, frame_number);
}

}  // namespace

int main() {
    const std::string name = "/zelk_bench_frames_" + std::to_string(::getpid());
    const std::pair<const char*, size_t> sizes[] = {{"64 B", 64},
                                                   {"4 KiB", 4 << 10},
                                                   {"64 KiB", 64 << 10},
                                                   {"1 MiB", 1 << 20},
                                                   {"16 MiB", 16 << 20}};
    std::mt19937_64 random(42);
    std::printf("one-stream frames with the core classes (median per call, checksum path %s)\n",
                zelk::checksum_path_name(zelk::checksum_selected_path()));
    std::printf("%8s %14s %16s %16s %12s %16s %10s %11s\n", "size", "checksum", "publish_frame",
                "read_latest", "read/checksum", "format only", "publish/", "wake check");
    for (const auto& [label, size] : sizes) {
        std::string data(size, '\0');
        for (char& c : data) c = char(random());
        zelk::Server server;
        const zelk::ServerConfig config{.name = name,
                                        .reader_slots = 4,
                                        .static_bytes_cap = 0,
                                        .frame_bytes_cap = uint32_t(size + 64)};
        if (!server.create(config, {})) return 1;
        zelk::Client client;
        if (!client.open(name)) return 1;
        zelk::FrameHandle frame = server.begin_frame();
        server.append_stream(frame, 1, data.data(), data.size(), 1);

        volatile uint64_t sink = 0;
        const double checksum = per_call_ns([&] { sink = sink + zelk::fnv1a64(data.data(), size); });
        const double publish = per_call_ns([&] { server.publish_frame(frame, 0.0); });
        zelk::FrameView view;
        const double read = per_call_ns([&] {
            if (!client.read_latest_frame(view)) std::abort();
        });
        // The same slot published by the format alone, through the client's
        // mapping of the same bytes (nobody waits in either case).
        zelk::RegionView region = client.mapping_owner()->view();
        zelk::RegionHeader& h = *region.header();
        const uint32_t index = (frame.frame_number - 1) % h.slots;
        auto& slot = *reinterpret_cast<zelk::FrameSlotHeader*>(
            region.base + h.frames_offset + uint64_t{h.slot_stride} * index);
        const double plain =
            per_call_ns([&] { publish_format_only(h, slot, frame.bytes_used, frame.frame_number); });
        // What publishing pays for waiting consumers when none waits.
        const double wake_check = per_call_ns([&] { zelk::wake_waiting_consumers(h); });
        std::printf("%8s %11.0f ns %13.0f ns %13.0f ns %12.2f %13.0f ns %9.3fx %8.1f ns\n", label,
                    checksum, publish, read, read / checksum, plain, publish / plain, wake_check);
    }
    std::printf("publish/: publish_frame over the format-only publication (which also skips the\n"
                "Server's handle checks); wake check: the fence and the load of the waiting\n"
                "count that publish_frame adds, alone; nobody waits\n");
    ::shm_unlink(name.c_str());
    return 0;
}
