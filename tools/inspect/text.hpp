// Text for zelk-inspect: bytes from the region made safe for a terminal or
// for JSON, numbers written exactly, and aligned tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::text {

// The bytes as valid UTF-8: each byte that is not part of a well-formed
// sequence (overlong forms, surrogates and code points above U+10FFFF are
// not well formed) becomes U+FFFD.
std::string repair_utf8(std::string_view s);

// A JSON string literal for the bytes, repaired as above, with the code
// points that display_text escapes written as \uNNNN escapes.
std::string json_string(std::string_view s);

// The bytes for a terminal: repaired UTF-8 with control bytes shown as \xNN,
// and the C1 controls, the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates as \uNNNN, so that no name can break a
// line, move the cursor or reorder the text printed after it.
std::string display_text(std::string_view s);

// Columns a UTF-8 string takes, counting one per code point.
size_t text_width(std::string_view s);

std::string hex64(uint64_t v);
std::string hex_bytes(std::string_view s);
std::string num(uint64_t v);
// a - b exactly, negative when b is the larger.
std::string difference(uint64_t a, uint64_t b);
// (now - then) nanoseconds as milliseconds with three decimals, exactly.
std::string age_ms(uint64_t now, uint64_t then);

// Rows of cells printed after `indent`, with every column padded to its
// widest cell; the columns flagged in `right` are right-aligned.
void put_table(std::string& out, const std::vector<std::vector<std::string>>& rows,
               const std::vector<bool>& right, const std::string& indent = "  ");

}  // namespace zelk::text
