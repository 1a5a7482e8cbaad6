// The static stream directory: one record of type 0x1000 per stream, packed
// from the start of the static area in the order of the publisher's list.
//
//   0  u32 type = 0x1000      20 u32 layout_code
//   4  u32 length             24 u32 bytes_per_elem
//   8  u32 id                 28 u32 reserved (0)
//   12 u32 dtype_code         32 u32 name_len
//   16 u32 components         36 u32 extra_len
//   40 name bytes, then extra bytes, then padding to a multiple of 16
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

struct StreamDescriptor {
    uint32_t id = 0;
    uint32_t dtype_code = 0;
    uint32_t components = 0;
    uint32_t layout_code = 0;
    uint32_t bytes_per_elem = 0;
    std::string name;   // UTF-8 from this publisher; bytes as found when read
    std::string extra;  // opaque bytes

    bool operator==(const StreamDescriptor&) const = default;
};

namespace dir {
inline constexpr uint32_t kId = 8;
inline constexpr uint32_t kDtypeCode = 12;
inline constexpr uint32_t kComponents = 16;
inline constexpr uint32_t kLayoutCode = 20;
inline constexpr uint32_t kBytesPerElem = 24;
inline constexpr uint32_t kReserved = 28;
inline constexpr uint32_t kNameLen = 32;
inline constexpr uint32_t kExtraLen = 36;
inline constexpr uint32_t kName = 40;
inline constexpr uint32_t kMinValueLength = kName - 8;  // 32: the fixed fields after the head
}  // namespace dir

// Whether the bytes are well-formed UTF-8, by the strict definition (no
// overlong forms, surrogates or code points above U+10FFFF) that readers
// decode names with.
bool valid_utf8(std::string_view s);

// The directory bytes for a stream list: what becomes the first static_size
// bytes of the static area.  An empty list gives no bytes.
std::string write_directory(const std::vector<StreamDescriptor>& streams);

// Walks `length` directory bytes and returns the streams of its well-formed
// records.  A record shorter than its fixed fields, or whose name and extra
// do not fit its value, ends the walk; records of other types are skipped.
std::vector<StreamDescriptor> read_directory(const std::byte* area, uint64_t length);

}  // namespace zelk
