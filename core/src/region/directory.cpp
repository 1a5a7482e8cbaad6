/*
 * Converts stream descriptors to and from a byte area of consecutive records, each a type, a
 * length, fixed fields, then the name and the extra bytes. write_directory builds the area and
 * read_directory walks it, checking the lengths inside a record before it copies from it.
 * valid_utf8 is a separate test that neither of them calls.
 */
#include <zelk_core/directory.hpp>
#include <zelk_core/tlv.hpp>

namespace zelk {

bool valid_utf8(std::string_view s) {
    const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) {
        return c >= lo && c <= hi;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // Past the end this yields 0, which is no continuation byte, so a sequence cut off by the
        // end of the string is refused without reading beyond it.
        const auto at = [&](size_t k) -> unsigned char { return i + k < n ? p[i + k] : 0; };
        size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (in(c, 0xC2, 0xDF)) {
            len = in(at(1), 0x80, 0xBF) ? 2 : 0;
        } else if (in(c, 0xE0, 0xEF)) {
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // a surrogate: ED A0 80 (U+D800) gets len 0.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            len = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
        } else if (in(c, 0xF0, 0xF4)) {
            // F0 needs 90 or more to avoid overlong forms; F4 stops at 8F because U+10FFFF is the
            // last code point.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            len = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
        }
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string write_directory(const std::vector<StreamDescriptor>& streams) {
    std::string out;
    for (const StreamDescriptor& s : streams) {
        const uint64_t value_length = dir::kMinValueLength + s.name.size() + s.extra.size();
        const size_t start = out.size();
        // The zero fill becomes the padding up to the next record; the stored length leaves it
        // out.
        out.resize(start + align16(sizeof(TlvHeader) + value_length), '\0');
        // Taken anew for each record, since resize() may move the buffer.
        auto rec = reinterpret_cast<std::byte*>(out.data() + start);
        write_u32(rec + 0, kTlvStaticDir);
        write_u32(rec + 4, static_cast<uint32_t>(value_length));
        write_u32(rec + dir::kId, s.id);
        write_u32(rec + dir::kDtypeCode, s.dtype_code);
        write_u32(rec + dir::kComponents, s.components);
        write_u32(rec + dir::kLayoutCode, s.layout_code);
        write_u32(rec + dir::kBytesPerElem, s.bytes_per_elem);
        write_u32(rec + dir::kReserved, 0);
        write_u32(rec + dir::kNameLen, static_cast<uint32_t>(s.name.size()));
        write_u32(rec + dir::kExtraLen, static_cast<uint32_t>(s.extra.size()));
        s.name.copy(reinterpret_cast<char*>(rec + dir::kName), s.name.size());
        s.extra.copy(reinterpret_cast<char*>(rec + dir::kName + s.name.size()), s.extra.size());
    }
    return out;
}

std::vector<StreamDescriptor> read_directory(const std::byte* area, uint64_t length) {
    std::vector<StreamDescriptor> streams;
    walk_records(area, length, kTlvStaticDir, [&](uint64_t pos, uint32_t value_length) {
        const std::byte* rec = area + pos;
        if (value_length < dir::kMinValueLength) return false;
        const uint32_t name_len = read_u32(rec + dir::kNameLen);
        const uint32_t extra_len = read_u32(rec + dir::kExtraLen);
        // Summed in 64 bits: a name_len of 0xFFFFFFFF and an extra_len of 1 would wrap to 0 in 32
        // bits and pass.
        if (value_length < uint64_t{dir::kMinValueLength} + name_len + extra_len) return false;
        StreamDescriptor s;
        s.id = read_u32(rec + dir::kId);
        s.dtype_code = read_u32(rec + dir::kDtypeCode);
        s.components = read_u32(rec + dir::kComponents);
        s.layout_code = read_u32(rec + dir::kLayoutCode);
        s.bytes_per_elem = read_u32(rec + dir::kBytesPerElem);
        const auto name = reinterpret_cast<const char*>(rec + dir::kName);
        s.name.assign(name, name_len);
        s.extra.assign(name + name_len, extra_len);
        streams.push_back(std::move(s));
        return true;
    });
    return streams;
}

}  // namespace zelk
