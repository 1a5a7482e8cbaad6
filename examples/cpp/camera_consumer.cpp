// Reads the synthetic camera of synthetic_camera.hpp from C++ and checks
// every byte of every frame it takes.
//
//   usage: camera_consumer NAME [FRAMES]
//
// Waits up to ten seconds for the region NAME, takes FRAMES distinct frames
// (default 60), then sends the control message "thanks" to the publisher.
// Exit status 0 when every frame was right, 1 when one was wrong, 2 on a
// usage error or when the region or its frames do not come.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>
#include <zelk_core/zelk_core.hpp>  // everything; or just client.hpp and tlv.hpp

#include "synthetic_camera.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The record of the stream called `name` in the frame, found through the
// client's copy of the stream directory.
const zelk::StreamView* find_stream(zelk::Client& client, const zelk::FrameView& frame,
                                    std::string_view name) {
    for (const zelk::StreamDescriptor& d : client.streams()) {
        if (d.name != name) continue;
        for (const zelk::StreamView& s : frame.streams)
            if (s.stream_id == d.id) return &s;
    }
    return nullptr;
}

// Whether the slot of `frame_id` can have been rewritten since the read: the
// publisher (one, publishing every frame it begins) starts rewriting it once
// it has published slots - 1 further frames.
bool overtaken(zelk::Client& client, uint64_t frame_id) {
    // Acquire: the copies made before are complete before frame_seq is read.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::optional<zelk::HeaderReport> h = client.header_info();
    return !h || h->frame_seq - frame_id + 2 > h->slots;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t wanted = 60;
    if (argc < 2 || argc > 3 || (argc == 3 && !camera::parse_count(argv[2], wanted))) {
        std::fprintf(stderr, "usage: camera_consumer NAME [FRAMES]\n");
        return 2;
    }

    zelk::Client client;
    const auto open_deadline = Clock::now() + std::chrono::seconds(10);
    while (!client.open(argv[1])) {  // the publisher may not have started yet
        if (Clock::now() > open_deadline) {
            std::fprintf(stderr, "camera_consumer: no region %s\n", argv[1]);
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::vector<uint8_t> image(camera::kImageBytes);
    camera::Pose pose{};
    zelk::FrameView frame;
    uint64_t read = 0, skipped = 0, wrong = 0;
    const auto read_deadline = Clock::now() + std::chrono::seconds(60);
    while (read < wanted) {
        if (Clock::now() > read_deadline) {
            std::fprintf(stderr, "camera_consumer: only %llu frames came\n",
                         static_cast<unsigned long long>(read));
            return 2;
        }
        // Sleeps until a frame newer than the last one returned is published
        // (the publisher wakes it), for at most a second at a time.
        zelk::WaitOptions wait;
        wait.timeout_ns = 1'000'000'000;
        if (client.wait_for_frame(frame, wait) != zelk::WaitResult::frame) continue;

        // The frame verified when wait_for_frame returned, but its records
        // are the shared slot itself: copy out what must last.
        const zelk::StreamView* image_rec = find_stream(client, frame, "image");
        const zelk::StreamView* pose_rec = find_stream(client, frame, "pose");
        const bool shaped = image_rec != nullptr && image_rec->bytes == image.size() &&
                            pose_rec != nullptr && pose_rec->bytes == sizeof pose;
        if (shaped) {
            std::memcpy(image.data(), image_rec->data, image.size());
            std::memcpy(&pose, pose_rec->data, sizeof pose);
        }
        if (overtaken(client, frame.frame_id)) {  // the copy may mix two frames
            ++skipped;
            continue;
        }

        const uint64_t i = camera::index_of(frame.sim_time);
        std::vector<uint8_t> expected(camera::kImageBytes);
        camera::fill_image(i, expected.data());
        const camera::Pose expected_pose = camera::pose(i);
        if (!shaped || image != expected || std::memcmp(&pose, &expected_pose, sizeof pose) != 0) {
            std::fprintf(stderr, "camera_consumer: frame %llu (index %llu) is wrong\n",
                         static_cast<unsigned long long>(frame.frame_id),
                         static_cast<unsigned long long>(i));
            ++wrong;
        }
        ++read;
    }

    // The ring may be full for a moment if the publisher is slow to drain it.
    bool sent = false;
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        sent = client.send_control(zelk::kTlvControlUser, "thanks", 6);
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("read %llu frames, %llu overtaken, %llu wrong%s\n",
                static_cast<unsigned long long>(read), static_cast<unsigned long long>(skipped),
                static_cast<unsigned long long>(wrong), sent ? "" : ", thanks not sent");
    client.close();
    return wrong == 0 ? 0 : 1;
}
