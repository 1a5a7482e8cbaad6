/*
 * Turns a Failure into one line of text by filling a template. The error code picks the template,
 * a lambda maps each key in braces to a field of the failure, the object name or the format
 * version, and a single left-to-right pass joins the pieces. Inserted values are not scanned
 * again, so braces in an object name come out unchanged.
 */
#include <cstring>
#include <iterator>
#include <zelk_core/open_error.hpp>
#include <zelk_core/region_format.hpp>

namespace zelk {

std::string describe_open_error(const Failure& r, std::string_view object_name) {
    const auto row = static_cast<size_t>(r.error);
    const std::string_view words =
        row < std::size(kOpenErrorWords) ? kOpenErrorWords[row].words : "cannot open {name}";
    const auto value = [&](std::string_view key) -> std::string {
        if (key == "name") return std::string(object_name);
        if (key == "version")
            return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor);
        if (key == "declared_size") return std::to_string(r.declared_size);
        if (key == "object_size") return std::to_string(r.object_size);
        if (key == "count") return std::to_string(r.count);
        if (key == "detail") return r.detail != nullptr ? r.detail : "";
        if (key == "system_error")
            return r.system_error != 0 ? std::strerror(r.system_error) : "unknown error";
        std::string unknown(1, '{');  // a key not listed above stays as written
        unknown.append(key);
        unknown.push_back('}');
        return unknown;
    };
    std::string out;
    for (size_t i = 0; i < words.size();) {
        const size_t open = words.find('{', i);
        const size_t close = open == std::string_view::npos ? open : words.find('}', open);
        // Covers both no further '{' and a '{' without its '}': the rest is copied as written.
        if (close == std::string_view::npos) {
            out.append(words.substr(i));
            break;
        }
        out.append(words.substr(i, open - i));
        out.append(value(words.substr(open + 1, close - open - 1)));
        // For "cannot open {name}", open is 12 and close 17, so i becomes 18, the length, and the
        // loop ends.
        i = close + 1;
    }
    return out;
}

}  // namespace zelk
