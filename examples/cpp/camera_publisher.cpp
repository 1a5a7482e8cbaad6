// Publishes the synthetic camera of synthetic_camera.hpp from C++: one frame
// with an image and a pose, 30 times a second.
//
//   usage: camera_publisher NAME [FRAMES]
//
// Publishes FRAMES frames (default 300, ten seconds) into the region NAME,
// which it creates.  Every control message a consumer sends is printed as
// "control TYPE DATA"; one whose data is "stop" ends the run early.  Any
// consumer of these streams reads the frames: examples/consumer.py, the
// C++ camera_consumer, or your own.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <zelk_core/clock.hpp>
#include <zelk_core/server.hpp>
#include <zelk_core/tlv.hpp>

#include "synthetic_camera.hpp"

int main(int argc, char** argv) {
    uint64_t frames = 300;
    if (argc < 2 || argc > 3 || (argc == 3 && !camera::parse_count(argv[2], frames))) {
        std::fprintf(stderr, "usage: camera_publisher NAME [FRAMES]\n");
        return 2;
    }

    zelk::ServerConfig config;  // the defaults of Python's Server.create, and:
    config.name = argv[1];
    config.slots = 4;                  // consumers have 3 frame periods to copy a frame out
    config.frame_bytes_cap = 1 << 20;  // the image, the pose and their record heads
    zelk::Server server;
    if (!server.create(config, camera::streams())) {
        std::fprintf(stderr, "camera_publisher: cannot create the region %s\n", argv[1]);
        return 1;
    }

    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / camera::kRate));
    auto next = std::chrono::steady_clock::now();
    uint64_t published = 0;
    bool stop = false;
    for (uint64_t i = 0; i < frames && !stop; ++i) {
        const camera::Pose pose = camera::pose(i);

        // One frame: begin; the image computed straight into its record in
        // the shared slot (a loan), the pose copied in; then publish, which
        // finishes the checksum and makes the frame the latest.
        zelk::FrameHandle frame = server.begin_frame();
        std::byte* pixels = server.loan_stream(frame, camera::kImageId, camera::kImageBytes,
                                               camera::kWidth * camera::kHeight);
        if (pixels != nullptr) camera::fill_image(i, reinterpret_cast<uint8_t*>(pixels));
        const bool ok = pixels != nullptr &&
                        server.append_stream(frame, camera::kPoseId, &pose, sizeof pose, 1) &&
                        server.publish_frame(frame, camera::sim_time(i));
        if (!ok) {
            std::fprintf(stderr, "camera_publisher: frame %llu was refused\n",
                         static_cast<unsigned long long>(i));
            return 1;
        }
        ++published;

        for (const zelk::ControlMessage& m : server.poll_control(256)) {
            std::printf("control %u %s\n", m.type, m.data.c_str());
            if (m.data == "stop") stop = true;
        }
        // Consumers refresh their heartbeat with every read; free the entries
        // of those silent for more than two seconds (killed, or hung).
        if (i % 30 == 0) server.reap_stale_readers(zelk::steady_now_ns(), 2'000'000'000);

        next += period;
        std::this_thread::sleep_until(next);
    }
    std::printf("published %llu frames\n", static_cast<unsigned long long>(published));
    std::fflush(stdout);
    server.destroy();  // the region's name stays; consumers keep their mappings
    return 0;
}
