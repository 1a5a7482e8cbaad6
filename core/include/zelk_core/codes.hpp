// Element type and layout codes carried in stream descriptors, and their names.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

inline constexpr uint32_t kDtBool = 1, kDtI8 = 2, kDtU8 = 3, kDtI16 = 4, kDtU16 = 5, kDtI32 = 6,
                          kDtU32 = 7, kDtI64 = 8, kDtU64 = 9, kDtF16 = 10, kDtBf16 = 11,
                          kDtF32 = 12, kDtF64 = 13;
inline constexpr uint32_t kLayoutSoaScalar = 0, kLayoutAosVector = 1;

// "unknown" for 0 and every code above 13.
inline std::string_view dtype_name(uint32_t code) {
    static constexpr std::string_view names[] = {
        "unknown", "bool",  "int8",   "uint8",   "int16",    "uint16",  "int32",
        "uint32",  "int64", "uint64", "float16", "bfloat16", "float32", "float64"};
    return code < std::size(names) ? names[code] : names[0];
}

inline std::string_view layout_name(uint32_t code) {
    return code == kLayoutSoaScalar ? "scalar" : code == kLayoutAosVector ? "vector" : "unknown";
}

}  // namespace zelk
