/*
 * Converts raw bytes and 64-bit numbers into the strings that reports are built from. json_string
 * and display_text both walk their input with for_each_code_point, which repairs it first and then
 * hands over one code point with its bytes, so escaping cannot split a sequence. utf8_length
 * serves both the repair and the walk, and they must agree on what is well formed. put_table
 * measures cells as given, so text has to be escaped before it gets there.
 */
#include "text.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace zelk::text {

namespace {

// The defaults accept any continuation byte; utf8_length narrows them for the second byte after
// certain lead bytes.
bool continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one (overlong forms, surrogates and code points
// above U+10FFFF are not well formed).
size_t utf8_length(std::string_view s, size_t i) {
    // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails
    // without reading outside the view.
    const auto at = [&](size_t k) -> unsigned char {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate, as ED A0 80 does for U+D800.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string repair_utf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            // These bytes are U+FFFD. Stepping one byte lets the next be judged on its own: E2 28
            // becomes U+FFFD followed by "(".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// Code points that steer how a terminal shows what follows them, though
// they pass the C0 test: the C1 controls, the line and paragraph separators,
// and the marks, embeddings, overrides and isolates of bidirectional text.
bool steers_display(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The code point of the well-formed sequence of `n` bytes at s[i].
uint32_t code_point(std::string_view s, size_t i, size_t n) {
    const auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k])); };
    // The masks strip the length and continuation bits: C3 A9 gives 0x03 << 6 | 0x29, which is
    // 0xE9. The default case is four bytes, so `n` must come from utf8_length and not be 0.
    switch (n) {
        case 1: return b(0);
        case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// Calls put(bytes, code point) for each code point of the repaired text.
template <class Put>
void for_each_code_point(std::string_view raw, Put&& put) {
    // The views given to `put` point into this local string, so a callback must copy what it wants
    // to keep.
    const std::string s = repair_utf8(raw);
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(s, i);  // never 0: the text is repaired
        put(std::string_view(s).substr(i, n), code_point(s, i, n));
        i += n;
    }
}

// `format` must take exactly one unsigned value. The longest escape used here is six characters,
// which fits the buffer with its terminator.
std::string escaped(const char* format, uint32_t cp) {
    char esc[12];
    std::snprintf(esc, sizeof esc, format, unsigned(cp));
    return esc;
}

}  // namespace

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for_each_code_point(s, [&](std::string_view bytes, uint32_t cp) {
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Four hex digits suffice, as the highest code point escaped here is U+2069; no
                // surrogate pair is needed.
                if (cp < 0x20 || steers_display(cp)) {
                    out += escaped("\\u%04x", cp);
                } else {
                    out += bytes;
                }
        }
    });
    return out + "\"";
}

std::string display_text(std::string_view s) {
    std::string out;
    for_each_code_point(s, [&](std::string_view bytes, uint32_t cp) {
        // DEL lies above the C0 range and so is tested by itself. A newline comes out as \x0a.
        if (cp < 0x20 || cp == 0x7F) {
            out += escaped("\\x%02x", cp);
        } else if (steers_display(cp)) {
            out += escaped("\\u%04x", cp);
        } else {
            out += bytes;
        }
    });
    return out;
}

size_t text_width(std::string_view s) {
    size_t n = 0;
    // Counts the bytes that are not of the form 10xxxxxx, one for each code point: a two-byte
    // letter adds 1.
    for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

std::string hex64(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
    return buf;
}

std::string hex_bytes(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        // Without the cast a negative char would give an index outside `digits`.
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string difference(uint64_t a, uint64_t b) {
    char buf[24];
    // Subtracts the smaller from the larger and writes the sign apart, so nothing wraps: 3 and 5
    // give -2.
    std::snprintf(buf, sizeof buf, "%s%" PRIu64, a >= b ? "" : "-", a >= b ? a - b : b - a);
    return buf;
}

std::string age_ms(uint64_t now, uint64_t then) {
    const uint64_t d = now >= then ? now - then : then - now;
    char buf[32];
    // 1'234'567 ns gives 1.234. The sign is written separately because a whole part of 0 could not
    // carry it: 500'000 ns the other way gives -0.500.
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64, now >= then ? "" : "-",
                  d / 1'000'000, d % 1'000'000 / 1'000);
    return buf;
}

void put_table(std::string& out, const std::vector<std::vector<std::string>>& rows,
               const std::vector<bool>& right, const std::string& indent) {
    // Widths come from the number of flags, so a row may have fewer cells than `right` but not
    // more.
    std::vector<size_t> width(right.size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], text_width(row[c]));
    }
    for (const auto& row : rows) {
        // Each row is built apart from `out`, so that the padding after a left-aligned last cell
        // can be trimmed.
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            // Cannot go below zero, since the width is the maximum over these same cells.
            const std::string pad(width[c] - text_width(row[c]), ' ');
            line += c ? "  " : "";
            line += right[c] ? pad + row[c] : row[c] + pad;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
}

}  // namespace zelk::text
