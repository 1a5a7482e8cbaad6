/*
 * Computes the 64-bit FNV-1a checksum one byte at a time; fnv1a64 and fnv1a64_by both end in the
 * plain loop, the one path reported as available.
 */
#include "checksum.hpp"

#include <cstring>

namespace zelk {

uint64_t fnv1a64_plain(const void* data, size_t size, uint64_t h) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    // Same byte-serial math, but the bytes come in one 64-bit load per eight.
    for (; size >= 8; p += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        // Takes the low byte first, which is memory order on a little-endian CPU.
        for (int i = 0; i < 8; ++i, word >>= 8) {
            h = (h ^ (word & 0xFF)) * kFnvPrime;
        }
    }
    // The 0 to 7 bytes left: 13 bytes make one word and five steps here.
    for (; size > 0; ++p, --size) {
        h = (h ^ *p) * kFnvPrime;
    }
    return h;
}

const char* checksum_path_name(ChecksumPath path) noexcept {
    switch (path) {
        case ChecksumPath::plain: return "plain";
        case ChecksumPath::avx2: return "avx2";
        case ChecksumPath::avx512: return "avx512";
    }
    return "unknown";
}

bool checksum_path_available(ChecksumPath path) noexcept { return path == ChecksumPath::plain; }

// The path is ignored, so it cannot change the result.
uint64_t fnv1a64_by(ChecksumPath, const void* data, size_t size, uint64_t state) noexcept {
    return fnv1a64_plain(data, size, state);
}

ChecksumPath checksum_selected_path() noexcept { return ChecksumPath::plain; }

uint64_t fnv1a64(const void* data, size_t size, uint64_t state) noexcept {
    return fnv1a64_plain(data, size, state);
}

}  // namespace zelk
