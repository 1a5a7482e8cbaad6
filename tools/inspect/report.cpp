/*
 * Turns one Sample, or a list of regions, into a finished string, and leaves reading the region
 * and printing to its callers. The text path appends the header, stream and reader sections to one
 * string through put_table, while the JSON path joins fragments that helpers return. Names go
 * through display_text for tables and json_string for JSON. Ages are measured against the sample's
 * own `now`, and reader lag against its header's frame_seq, so the figures in one report belong
 * together.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <zelk_core/codes.hpp>

#include "text.hpp"

namespace zelk::inspect {

using namespace zelk::text;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The free counts in both reports are readers.size() minus this, so the test here must stay the
// same as the one that skips entries in put_readers and json_readers.
size_t held_entries(const InspectReport& r) {
    return size_t(std::count_if(r.readers.begin(), r.readers.end(),
                                [](const ReaderSnapshot& e) { return e.in_use; }));
}

// The latest frame's id, size and age, "-" for each when there is none.
void put_latest(Rows& fields, const Sample& s) {
    const std::optional<LatestFrame>& f = s.report.latest;
    fields.push_back({"latest_frame_id", f ? num(f->frame_id) : "-"});
    fields.push_back({"latest_frame_bytes", f ? num(f->payload_bytes) : "-"});
    // A frame may be present with published_ns at zero. That counts as no time and prints "-",
    // since subtracting zero would show the whole clock value as an age.
    fields.push_back(
        {"latest_frame_age_ms", f && f->published_ns ? age_ms(s.now, f->published_ns) : "-"});
}

void put_header(std::string& out, const std::string& object_name, const Sample& s, bool watch,
                std::optional<double> fps) {
    const InspectReport& r = s.report;
    const HeaderReport& h = r.header;
    Rows fields = {
        {"region", display_text(object_name)},
        {"session_id", hex64(h.session_id)},
        {"version", num(h.version_major) + "." + num(h.version_minor)},
        {"slots", num(h.slots)},
        {"frame_bytes_cap", num(h.frame_bytes_cap)},
        {"reader_slots", num(h.reader_slots)},
        {"control_per_reader", num(h.control_per_reader)},
        {"frame_seq", num(h.frame_seq)},
        {"readers_connected", num(h.readers_connected)},
        {"waiting_consumers", num(r.waiting_consumers)},
        {"static_gen", num(r.static_gen)},
        {"publisher", r.publisher_alive ? "alive" : "not alive"},
    };
    put_latest(fields, s);
    if (watch) {
        // Without a rate the "-" stays in the buffer and the row is still added, so each report of
        // a watch has the same header rows.
        char buf[32] = "-";
        if (fps) std::snprintf(buf, sizeof buf, "%.1f", *fps);
        fields.push_back({"frames_per_second", buf});
    }
    put_table(out, fields, {false, false}, "");
}

void put_streams(std::string& out, const InspectReport& r) {
    // The count is printed even when it is zero; the return below then avoids a table of headings
    // alone.
    out += "\nstreams: " + num(r.streams.size()) + "\n";
    if (r.streams.empty()) return;
    Rows rows = {{"id", "name", "dtype", "components", "layout", "bytes_per_elem", "extra"}};
    for (const StreamDescriptor& d : r.streams) {
        // `extra` is shown here as its length in bytes; json_streams writes the bytes themselves.
        rows.push_back({num(d.id), display_text(d.name), std::string(dtype_name(d.dtype_code)),
                        num(d.components), std::string(layout_name(d.layout_code)),
                        num(d.bytes_per_elem), num(d.extra.size())});
    }
    // One flag for each heading, in the same order. put_table sizes its widths from this list, so
    // a column added to the rows needs a flag here too.
    put_table(out, rows, {true, false, false, true, false, true, true});
}

// "-" for a holder that took no lock: only its heartbeat tells.
std::string text_liveness(Liveness alive) {
    return alive == Liveness::unknown ? "-" : alive == Liveness::alive ? "yes" : "no";
}

void put_readers(std::string& out, const Sample& s) {
    const InspectReport& r = s.report;
    const HeaderReport& h = r.header;
    const size_t held = held_entries(r);
    Rows rows = {
        {"slot", "reader_id", "alive", "heartbeat_age_ms", "last_frame_seen", "lag", "waiting"}};
    // `i` is the position in the reader table, so free entries leave gaps: with entries 0 and 2
    // held, the slots printed are 0 and 2.
    for (size_t i = 0; i < r.readers.size(); ++i) {
        const ReaderSnapshot& e = r.readers[i];
        if (!e.in_use) continue;
        // A zero heartbeat means there is no time to measure from. Lag is signed: frame_seq 120
        // and last_frame_seen 117 give 3, while 121 seen gives -1 and not a huge wrapped number.
        rows.push_back({num(i), hex64(e.reader_id), text_liveness(e.alive),
                        e.heartbeat != 0 ? age_ms(s.now, e.heartbeat) : "-", num(e.last_frame_seen),
                        difference(h.frame_seq, e.last_frame_seen), e.waiting ? "yes" : "no"});
    }
    // With 8 entries and 3 held this reads "readers held: 3 of 8 entries, 5 free".
    out += "\nreaders held: " + num(held) + " of " + num(r.readers.size()) + " entries, " +
           num(r.readers.size() - held) + " free";
    // The counts above cover just the entries in the snapshot, so a cut list also names the number
    // the header declares.
    if (r.readers_cut) {
        out += " (list cut: the header declares " + num(h.reader_slots) +
               ", more than the region holds)";
    }
    out += "\n";
    if (held != 0) put_table(out, rows, {true, false, false, true, true, true, false});
}

// Returns a complete array, "[]" when there are no streams. The index can decide the comma because
// no stream is skipped.
std::string json_streams(const InspectReport& r) {
    std::string out = "[";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const StreamDescriptor& d = r.streams[i];
        out += i ? ", " : "";
        out += "{\"id\": " + num(d.id) + ", \"name\": " + json_string(d.name) +
               ", \"dtype\": " + json_string(dtype_name(d.dtype_code)) +
               ", \"dtype_code\": " + num(d.dtype_code) + ", \"components\": " + num(d.components) +
               ", \"layout\": " + json_string(layout_name(d.layout_code)) +
               ", \"bytes_per_elem\": " + num(d.bytes_per_elem);
        // The key is left out when there are no extra bytes. Hex digits need no JSON escaping, so
        // plain quotes are enough.
        if (!d.extra.empty()) out += ", \"extra\": \"" + hex_bytes(d.extra) + "\"";
        out += "}";
    }
    return out + "]";
}

// Unknown becomes null, so a program reading the report can tell it from a reader found not alive.
std::string json_liveness(Liveness alive) {
    return alive == Liveness::unknown ? "null" : alive == Liveness::alive ? "true" : "false";
}

// The held entries, each with its index in the table.
std::string json_readers(const Sample& s) {
    const InspectReport& r = s.report;
    std::string out = "[";
    bool any = false;
    for (size_t i = 0; i < r.readers.size(); ++i) {
        const ReaderSnapshot& e = r.readers[i];
        if (!e.in_use) continue;
        // exchange returns the old value and sets the flag, so the first held entry gets no comma
        // and later ones do. Testing the index would put a comma first whenever entry 0 is free.
        out += std::exchange(any, true) ? ", " : "";
        // in_use is a constant because free entries were skipped above. The id is decimal here,
        // unlike the hex of the text table.
        out += "{\"slot\": " + num(i) + ", \"reader_id\": " + num(e.reader_id) +
               ", \"heartbeat\": " + num(e.heartbeat) +
               ", \"last_frame_seen\": " + num(e.last_frame_seen) + ", \"in_use\": true" +
               ", \"alive\": " + json_liveness(e.alive) +
               ", \"heartbeat_age_ms\": " + (e.heartbeat ? age_ms(s.now, e.heartbeat) : "null") +
               ", \"lag\": " + difference(r.header.frame_seq, e.last_frame_seen) +
               ", \"waiting\": " + (e.waiting ? "true" : "false") + "}";
    }
    return out + "]";
}

// The whole value is null when there is no frame; with a frame but no publish time, just age_ms is
// null.
std::string json_latest(const Sample& s) {
    const std::optional<LatestFrame>& f = s.report.latest;
    if (!f) return "null";
    return "{\"frame_id\": " + num(f->frame_id) + ", \"payload_bytes\": " + num(f->payload_bytes) +
           ", \"age_ms\": " + (f->published_ns ? age_ms(s.now, f->published_ns) : "null") + "}";
}

// The frames per second and the wall clock of a watch's report.
std::string json_watch(const Sample& s, std::optional<double> fps) {
    char buf[32] = "null";
    if (fps) std::snprintf(buf, sizeof buf, "%.3f", *fps);
    // The rate is copied into `out` here, before the same buffer is reused for the timestamp.
    std::string out = ", \"frames_per_second\": " + std::string(buf);
    const uint64_t wall = s.wall_ns;
    // Seconds with three decimals, by integer division so that no digits are lost in a double:
    // 5'007'900'000 ns gives 5.007. The zero padding keeps 7 ms from reading as .7.
    std::snprintf(buf, sizeof buf, "%llu.%03llu", (unsigned long long)(wall / 1'000'000'000),
                  (unsigned long long)(wall % 1'000'000'000 / 1'000'000));
    return out + ", \"timestamp\": " + std::string(buf);
}

}  // namespace

// The header must come first: the stream and reader sections each open with a newline that parts
// them from what precedes.
std::string text_report(const std::string& object_name, const Sample& s, bool watch,
                        std::optional<double> fps) {
    std::string out;
    put_header(out, object_name, s, watch, fps);
    put_streams(out, s.report);
    put_readers(out, s);
    return out;
}

// Writes one object on one line with a newline at its end, so the reports of a watch can be read
// line by line. Later pieces start with their own comma, so session_id has to stay first.
std::string json_report(const Sample& s, bool watch, std::optional<double> fps) {
    const InspectReport& r = s.report;
    const HeaderReport& h = r.header;
    std::string out = "{\"session_id\": " + num(h.session_id) +
                      ", \"static_gen\": " + num(r.static_gen) +
                      ", \"frame_seq\": " + num(h.frame_seq) +
                      ", \"readers_connected\": " + num(h.readers_connected) +
                      ", \"streams\": " + json_streams(r) + ", \"readers\": " + json_readers(s);
    // Written just when the list was cut; a missing key means it was not.
    if (r.readers_cut) out += ", \"readers_cut\": true";
    out += ", \"waiting_consumers\": " + num(r.waiting_consumers);
    out += ", \"publisher_alive\": ";
    out += r.publisher_alive ? "true" : "false";
    // Free entries are absent from the readers array, so this count is the one trace of them.
    out += ", \"readers_free\": " + num(r.readers.size() - held_entries(r));
    out += ", \"latest_frame\": " + json_latest(s);
    if (watch) out += json_watch(s, fps);
    return out + "}\n";
}

// An empty list still gives the heading row, where list_json gives an empty array.
std::string list_text(const std::vector<ListedRegion>& regions) {
    Rows rows = {{"name", "size", "streams", "readers", "frames", "publisher"}};
    for (const ListedRegion& r : regions) {
        // The slash is added before escaping, so the name is shown in the same form as in
        // list_json.
        rows.push_back({display_text("/" + r.name), num(r.size), num(r.streams),
                        num(r.readers_connected), num(r.frame_seq),
                        r.publisher_alive ? "alive" : "not alive"});
    }
    std::string out;
    put_table(out, rows, {false, true, true, true, true, false}, "");
    return out;
}

// Returns one array on a single line, with sizes and counts as plain numbers and the publisher
// state as a boolean.
std::string list_json(const std::vector<ListedRegion>& regions) {
    std::string out = "[";
    for (size_t i = 0; i < regions.size(); ++i) {
        const ListedRegion& r = regions[i];
        out += i ? ", " : "";
        out += "{\"name\": " + json_string("/" + r.name) + ", \"size\": " + num(r.size) +
               ", \"streams\": " + num(r.streams) +
               ", \"readers_connected\": " + num(r.readers_connected) +
               ", \"frame_seq\": " + num(r.frame_seq) +
               ", \"publisher_alive\": " + (r.publisher_alive ? "true" : "false") + "}";
    }
    return out + "]\n";
}

}  // namespace zelk::inspect
