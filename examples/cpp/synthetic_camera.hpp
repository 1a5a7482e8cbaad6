// The frames of a synthetic camera, shared by the example publisher and
// consumer: a 640x480 RGB image and a pose (x, y, z, qx, qy, qz, qw) of
// seven doubles.  Every byte derives from the frame's index, so a consumer
// can check each frame exactly; the index travels as the frame's sim_time,
// index / 30 seconds.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <zelk_core/codes.hpp>
#include <zelk_core/directory.hpp>

namespace camera {

inline constexpr uint32_t kWidth = 640, kHeight = 480, kChannels = 3;
inline constexpr uint32_t kImageBytes = kWidth * kHeight * kChannels;
inline constexpr uint32_t kImageId = 1, kPoseId = 2;
inline constexpr double kRate = 30.0;  // frames per second

// The same streams as examples/publisher.py, so that either side can be
// written in either language.
inline std::vector<zelk::StreamDescriptor> streams() {
    return {
        {.id = kImageId,
         .dtype_code = zelk::kDtU8,
         .components = kChannels,
         .layout_code = zelk::kLayoutAosVector,
         .bytes_per_elem = kChannels,
         .name = "image",
         .extra = ""},
        {.id = kPoseId,
         .dtype_code = zelk::kDtF64,
         .components = 7,
         .layout_code = zelk::kLayoutAosVector,
         .bytes_per_elem = 7 * sizeof(double),
         .name = "pose",
         .extra = ""},
    };
}

// Pixel (x, y), channel c of frame i: a diagonal gradient sliding by one
// step per frame.
inline uint8_t pixel(uint64_t i, uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>(x + 2 * y + 3 * c + i);
}

inline void fill_image(uint64_t i, uint8_t* p) {
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < kChannels; ++c) *p++ = pixel(i, x, y, c);
}

// Moving along x and down y, level, facing forward.
struct Pose {
    double x, y, z, qx, qy, qz, qw;
};
static_assert(sizeof(Pose) == 7 * sizeof(double));

inline Pose pose(uint64_t i) { return {0.01 * double(i), -0.02 * double(i), 1.5, 0, 0, 0, 1}; }

// A count given on the command line: digits only, at least 1.
inline bool parse_count(const char* text, uint64_t& count) {
    char* end = nullptr;
    errno = 0;
    count = std::strtoull(text, &end, 10);
    return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 && count > 0;
}

inline double sim_time(uint64_t i) { return double(i) / kRate; }
inline uint64_t index_of(double sim_time) { return uint64_t(std::llround(sim_time * kRate)); }

}  // namespace camera
