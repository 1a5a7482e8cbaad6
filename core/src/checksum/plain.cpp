// The definition of the checksum, and of the copy that hashes as it goes:
// for each byte, h = (h ^ byte) * prime mod 2^64.  Every other path returns
// exactly these bits.
#include <cstring>
#include <zelk_core/checksum.hpp>

namespace zelk {

uint64_t fnv1a64_plain(const void* data, size_t size, uint64_t h) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    // Same byte-serial math, but the bytes come in one 64-bit load per eight.
    for (; size >= 8; p += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        for (int i = 0; i < 8; ++i, word >>= 8) {
            h = (h ^ (word & 0xFF)) * kFnvPrime;
        }
    }
    for (; size > 0; ++p, --size) {
        h = (h ^ *p) * kFnvPrime;
    }
    return h;
}

uint64_t fnv1a64_copy_plain(void* dst, const void* src, size_t size, uint64_t h) noexcept {
    auto out = static_cast<unsigned char*>(dst);
    auto p = static_cast<const unsigned char*>(src);
    // Each word is loaded once, stored, and its bytes hashed from the register.
    for (; size >= 8; p += 8, out += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(out, &word, 8);
        for (int i = 0; i < 8; ++i, word >>= 8) {
            h = (h ^ (word & 0xFF)) * kFnvPrime;
        }
    }
    for (; size > 0; ++p, ++out, --size) {
        const unsigned char b = *p;
        *out = b;
        h = (h ^ b) * kFnvPrime;
    }
    return h;
}

}  // namespace zelk
