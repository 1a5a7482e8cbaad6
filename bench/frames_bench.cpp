// Publishing and reading one-stream frames with the core classes, beside the
// checksum's own time for the same payload, all measured in one run.  A
// publication is a whole frame: begin_frame, append_stream (which copies the
// data and checksums it on the way) and publish_frame.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <zelk_core/checksum.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/server.hpp>
#include <zelk_core/wake.hpp>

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
    std::printf("%8s %14s %16s %12s %16s %12s\n", "size", "checksum", "frame", "frame/checksum",
                "read_latest", "read/checksum");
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
        volatile uint64_t sink = 0;
        const double checksum =
            per_call_ns([&] { sink = sink + zelk::fnv1a64(data.data(), size); });
        const double publish = per_call_ns([&] {
            zelk::FrameHandle frame = server.begin_frame();
            server.append_stream(frame, 1, data.data(), data.size(), 1);
            server.publish_frame(frame, 0.0);
        });
        zelk::FrameView view;
        const double read = per_call_ns([&] {
            if (!client.read_latest_frame(view)) std::abort();
        });
        std::printf("%8s %11.0f ns %13.0f ns %14.2f %13.0f ns %12.2f\n", label, checksum, publish,
                    publish / checksum, read, read / checksum);
    }
    // A receiving bridge's republication of a payload that came from another
    // region: checked and then copied (publish_payload), or checked as it is
    // copied (relay_payload), into the next slot.
    std::printf("\nrepublishing a received payload (median per call)\n");
    std::printf("%8s %16s %16s %8s\n", "size", "check, copy", "checked copy", "ratio");
    for (const auto& [label, size] : sizes) {
        if (size < (64 << 10)) continue;
        std::string data(size, '\0');
        for (char& c : data) c = char(random());
        zelk::Server origin, copy;
        const zelk::ServerConfig config{.name = name,
                                        .reader_slots = 4,
                                        .static_bytes_cap = 0,
                                        .frame_bytes_cap = uint32_t(size + 64)};
        if (!origin.create(config, {})) return 1;
        zelk::FrameHandle frame = origin.begin_frame();
        origin.append_stream(frame, 1, data.data(), data.size(), 1);
        origin.publish_frame(frame, 0.0);
        const uint32_t bytes = uint32_t(zelk::frame_record_size(size));
        const std::vector<std::byte> payload(frame.payload, frame.payload + bytes);
        const uint32_t sum = zelk::frame_checksum(payload.data(), bytes);
        origin.destroy();
        if (!copy.create(config, {})) return 1;
        const auto publish = [&](auto call) {
            return per_call_ns([&] {
                if ((copy.*call)(payload.data(), bytes, 1, 0.0, sum) !=
                    zelk::PayloadPublish::published) {
                    std::abort();
                }
            });
        };
        const double two = publish(&zelk::Server::publish_payload);
        const double one = publish(&zelk::Server::relay_payload);
        std::printf("%8s %13.0f ns %13.0f ns %8.2f\n", label, two, one, one / two);
    }
    {
        // What publish_frame pays for waiting consumers when none waits: the
        // fence and the load of the waiting count, alone.
        zelk::Client client;
        zelk::Server server;
        if (!server.create(zelk::ServerConfig{.name = name}, {}) || !client.open(name)) return 1;
        auto& h = *reinterpret_cast<zelk::RegionHeader*>(
            const_cast<std::byte*>(client.mapping_owner()->base()));
        std::printf("wake check of publish_frame with nobody waiting: %.1f ns\n",
                    per_call_ns([&] { zelk::wake_waiting_consumers(h, 1); }));
    }
    ::shm_unlink(name.c_str());
    return 0;
}
