// zelk-inspect: reports the live state of a region (header, streams, attached
// readers) from outside its publisher and consumers, as aligned text or as
// JSON, once or every second.  Opens the region through Inspector alone, so
// it claims nothing, writes nothing and reads nothing outside the mapping.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "codes.hpp"
#include "observer.hpp"
#include "region_format.hpp"
#include "shm_mapping.hpp"

namespace {

using namespace zelk;

constexpr const char* kUsage =
    "usage: zelk-inspect [--json] [--watch] NAME\n"
    "\n"
    "Reports the shared-memory region NAME: its header, its streams and the\n"
    "readers attached to it.  Claims nothing and writes nothing into it.\n"
    "\n"
    "  --json      print one JSON object with the keys of Inspector.inspect(),\n"
    "              each reader also carrying heartbeat_age_ms and lag\n"
    "  --watch     report again every second, with frames per second, until\n"
    "              interrupted (one JSON object per line with --json)\n"
    "  -h, --help  print this text\n"
    "\n"
    "Exit status: 0 on success, 1 when NAME is missing or not a region,\n"
    "2 on bad arguments.\n";

struct Options {
    std::string name;
    bool json = false;
    bool watch = false;
};

// ---- arguments --------------------------------------------------------------

// The options, or the exit status when the program should stop at once.
std::optional<int> parse_args(int argc, char** argv, Options& opt) {
    bool have_name = false;
    bool options_done = false;
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "zelk-inspect: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_done && arg.size() > 1 && arg.front() == '-') {
            if (arg == "--") {
                options_done = true;
            } else if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--json") {
                opt.json = true;
            } else if (arg == "--watch") {
                opt.watch = true;
            } else {
                return bad("unknown option " + std::string(arg));
            }
        } else if (have_name) {
            return bad("one region name only");
        } else {
            opt.name = arg;
            have_name = true;
        }
    }
    if (!have_name) return bad("a region name is needed");
    return std::nullopt;
}

// ---- text and numbers -------------------------------------------------------

bool continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one (overlong forms, surrogates and code points
// above U+10FFFF are not well formed).
size_t utf8_length(std::string_view s, size_t i) {
    const auto at = [&](size_t k) -> unsigned char {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) && continuation(at(3)) ? 4
                                                                                          : 0;
    }
    return 0;
}

// The bytes as valid UTF-8: each byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A JSON string literal for the bytes, repaired as above.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : repair_utf8(s)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// The bytes for a terminal: repaired UTF-8 with control bytes shown as \xNN,
// so that no name can break a line or move the cursor.
std::string display_text(std::string_view s) {
    std::string out;
    for (const char ch : repair_utf8(s)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

// Columns a UTF-8 string takes, counting one per code point.
size_t text_width(std::string_view s) {
    size_t n = 0;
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
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string num(uint64_t v) { return std::to_string(v); }

// a - b exactly, negative when b is the larger.
std::string difference(uint64_t a, uint64_t b) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s%" PRIu64, a >= b ? "" : "-", a >= b ? a - b : b - a);
    return buf;
}

// (now - then) nanoseconds as milliseconds with three decimals, exactly.
std::string age_ms(uint64_t now, uint64_t then) {
    const uint64_t d = now >= then ? now - then : then - now;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%03" PRIu64, now >= then ? "" : "-",
                  d / 1'000'000, d % 1'000'000 / 1'000);
    return buf;
}

// ---- the report -------------------------------------------------------------

// One reading of the region and the steady clock just after it.
struct Sample {
    HeaderReport header;
    InspectReport report;
    uint64_t now = 0;
};

Sample take_sample(const Inspector& inspector) {
    Sample s;
    s.header = *inspector.header_info();
    s.report = *inspector.inspect();
    // Read after the heartbeats, so that a live reader's age is never negative.
    s.now = steady_now_ns();
    return s;
}

// Rows of cells printed after `indent`, with every column padded to its
// widest cell; the columns flagged in `right` are right-aligned.
void put_table(std::string& out, const std::vector<std::vector<std::string>>& rows,
               const std::vector<bool>& right, const std::string& indent = "  ") {
    std::vector<size_t> width(right.size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], text_width(row[c]));
    }
    for (const auto& row : rows) {
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string pad(width[c] - text_width(row[c]), ' ');
            line += c ? "  " : "";
            line += right[c] ? pad + row[c] : row[c] + pad;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + '\n';
    }
}

std::string text_report(const std::string& object_name, const Sample& s, bool watch,
                        std::optional<double> fps) {
    const HeaderReport& h = s.header;
    const InspectReport& r = s.report;
    std::string out;

    std::vector<std::vector<std::string>> fields = {
        {"region", display_text(object_name)},
        {"session_id", hex64(r.session_id)},
        {"version", num(h.version_major) + "." + num(h.version_minor)},
        {"slots", num(h.slots)},
        {"frame_bytes_cap", num(h.frame_bytes_cap)},
        {"reader_slots", num(h.reader_slots)},
        {"control_per_reader", num(h.control_per_reader)},
        {"frame_seq", num(r.frame_seq)},
        {"readers_connected", num(r.readers_connected)},
        {"waiting_consumers", num(r.waiting_consumers)},
        {"static_gen", num(r.static_gen)},
    };
    if (watch) {
        char buf[32] = "-";
        if (fps) std::snprintf(buf, sizeof buf, "%.1f", *fps);
        fields.push_back({"frames_per_second", buf});
    }
    put_table(out, fields, {false, false}, "");

    out += "\nstreams: " + num(r.streams.size()) + "\n";
    if (!r.streams.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"id", "name", "dtype", "components", "layout", "bytes_per_elem", "extra"}};
        for (const StreamDescriptor& d : r.streams) {
            rows.push_back({num(d.id), display_text(d.name), std::string(dtype_name(d.dtype_code)),
                            num(d.components), std::string(layout_name(d.layout_code)),
                            num(d.bytes_per_elem), num(d.extra.size())});
        }
        put_table(out, rows, {true, false, false, true, false, true, true});
    }

    size_t held = 0;
    std::vector<std::vector<std::string>> rows = {
        {"slot", "reader_id", "heartbeat_age_ms", "last_frame_seen", "lag", "waiting"}};
    for (size_t i = 0; i < r.readers.size(); ++i) {
        const ReaderSnapshot& e = r.readers[i];
        if (!e.in_use) continue;
        ++held;
        rows.push_back({num(i), hex64(e.reader_id),
                        e.heartbeat != 0 ? age_ms(s.now, e.heartbeat) : "-",
                        num(e.last_frame_seen), difference(r.frame_seq, e.last_frame_seen),
                        e.waiting ? "yes" : "no"});
    }
    out += "\nreaders held: " + num(held) + " of " + num(r.readers.size()) + " entries\n";
    if (held != 0) put_table(out, rows, {true, false, true, true, true, false});
    return out;
}

// The keys and values of Inspector.inspect(), with each reader's age and lag.
std::string json_report(const Sample& s, bool watch, std::optional<double> fps) {
    const InspectReport& r = s.report;
    std::string out = "{\"session_id\": " + num(r.session_id) +
                      ", \"static_gen\": " + num(r.static_gen) +
                      ", \"frame_seq\": " + num(r.frame_seq) +
                      ", \"readers_connected\": " + num(r.readers_connected) + ", \"streams\": [";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const StreamDescriptor& d = r.streams[i];
        out += i ? ", " : "";
        out += "{\"id\": " + num(d.id) + ", \"name\": " + json_string(d.name) +
               ", \"dtype\": " + json_string(dtype_name(d.dtype_code)) +
               ", \"dtype_code\": " + num(d.dtype_code) +
               ", \"components\": " + num(d.components) +
               ", \"layout\": " + json_string(layout_name(d.layout_code)) +
               ", \"bytes_per_elem\": " + num(d.bytes_per_elem);
        if (!d.extra.empty()) out += ", \"extra\": \"" + hex_bytes(d.extra) + "\"";
        out += "}";
    }
    out += "], \"readers\": [";
    for (size_t i = 0; i < r.readers.size(); ++i) {
        const ReaderSnapshot& e = r.readers[i];
        out += i ? ", " : "";
        out += "{\"reader_id\": " + num(e.reader_id) + ", \"heartbeat\": " + num(e.heartbeat) +
               ", \"last_frame_seen\": " + num(e.last_frame_seen) +
               ", \"in_use\": " + (e.in_use ? "true" : "false") +
               ", \"heartbeat_age_ms\": " + (e.heartbeat ? age_ms(s.now, e.heartbeat) : "null") +
               ", \"lag\": " + (e.in_use ? difference(r.frame_seq, e.last_frame_seen) : "null") +
               ", \"waiting\": " + (e.waiting ? "true" : "false") + "}";
    }
    out += "], \"waiting_consumers\": " + num(r.waiting_consumers);
    if (watch) {
        char buf[32] = "null";
        if (fps) std::snprintf(buf, sizeof buf, "%.3f", *fps);
        out += ", \"frames_per_second\": " + std::string(buf);
    }
    return out + "}\n";
}

// ---- opening ------------------------------------------------------------------

// One line saying why `object_name` could not be opened.
std::string open_failure(const OpenResult& r, const std::string& object_name) {
    const std::string& n = object_name;
    const std::string reason = r.system_error != 0 ? std::strerror(r.system_error) : "unknown error";
    switch (r.error) {
        case OpenError::missing:
            return "no shared-memory region named " + n;
        case OpenError::not_region:
            return n + " is not a region of this format (version " + num(kVersionMajor) + "." +
                   num(kVersionMinor) + ")";
        case OpenError::bad_name:
            return "a region name cannot hold a zero byte";
        case OpenError::no_access:
            return "cannot open " + n + ": " + reason;
        case OpenError::bad_geometry: {
            const uint64_t size = r.declared_size;
            if (size < kHeaderBytes || size > kMaxRegionBytes) {
                return n + " has an invalid geometry: its header declares " + num(size) +
                       " bytes";
            }
            return n + " has an invalid geometry: no frame slots";
        }
        case OpenError::truncated:
            return n + " is shorter than its header declares: " + num(r.object_size) + " bytes, " +
                   num(r.declared_size) + " declared";
        case OpenError::map_failed:
            return "cannot map " + n + ": " + reason;
        case OpenError::none:
            break;
    }
    return "cannot open " + n;
}

// Opens the region, or says on stderr why not.
bool open_region(Inspector& inspector, const Options& opt, const std::string& object_name) {
    if (inspector.open(opt.name)) return true;
    std::fprintf(stderr, "%s\n", open_failure(inspector.last_open(), object_name).c_str());
    return false;
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reports every second until SIGINT or SIGTERM.  Both signals are blocked and
// waited for, so that one arriving at any moment ends the wait at once.  The
// region is opened afresh each time, so that a publisher started again under
// the same name is followed; while it cannot be opened, the reason goes to
// stderr and the next second tries again.
int watch(Inspector& inspector, const Options& opt, const std::string& object_name) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    const bool terminal = !opt.json && isatty(STDOUT_FILENO);
    std::optional<Sample> previous;
    uint64_t deadline = steady_now_ns();
    for (bool first = true;; first = false) {
        if (first || open_region(inspector, opt, object_name)) {
            const Sample s = take_sample(inspector);
            std::optional<double> fps;
            if (previous && previous->report.session_id == s.report.session_id &&
                s.report.frame_seq >= previous->report.frame_seq && s.now > previous->now) {
                fps = double(s.report.frame_seq - previous->report.frame_seq) * 1e9 /
                      double(s.now - previous->now);
            }
            if (opt.json) {
                emit(json_report(s, true, fps));
            } else {
                emit((terminal ? "\x1b[H\x1b[2J" : first ? "" : "\n") +
                     text_report(object_name, s, true, fps));
            }
            previous = s;
        } else {
            previous.reset();
        }
        inspector.close();

        deadline += 1'000'000'000;
        const uint64_t now = steady_now_ns();
        const uint64_t wait = deadline > now ? deadline - now : 0;
        const timespec timeout{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
        if (sigtimedwait(&stop, nullptr, &timeout) > 0) return 0;
        if (deadline < now) deadline = now;  // fell behind: no burst of catch-up reports
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const std::optional<int> status = parse_args(argc, argv, opt)) return *status;

    std::string object_name;
    if (!shm_object_name(opt.name, object_name)) object_name = opt.name;
    Inspector inspector;
    if (!open_region(inspector, opt, object_name)) return 1;
    if (opt.watch) return watch(inspector, opt, object_name);

    const Sample s = take_sample(inspector);
    emit(opt.json ? json_report(s, false, std::nullopt)
                  : text_report(object_name, s, false, std::nullopt));
    return 0;
}
