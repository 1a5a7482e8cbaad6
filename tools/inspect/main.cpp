// zelk-inspect: reports the live state of a region (header, streams, attached
// readers) from outside its publisher and consumers, as aligned text or as
// JSON, once or every second.  Opens the region through Inspector alone, so
// it claims nothing, writes nothing and reads nothing outside the mapping.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zelk_core/clock.hpp>
#include <zelk_core/codes.hpp>
#include <zelk_core/directory.hpp>
#include <zelk_core/inspector.hpp>
#include <zelk_core/open_error.hpp>
#include <zelk_core/publisher_lock.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/shm_mapping.hpp>

#include "text.hpp"

namespace {

using namespace zelk;
using namespace zelk::text;

constexpr const char* kUsage =
    "usage: zelk-inspect [--json] [--watch] NAME\n"
    "       zelk-inspect --list [--json]\n"
    "\n"
    "Reports the shared-memory region NAME: its header, its streams, the\n"
    "readers attached to it and whether a live publisher holds it.  Claims\n"
    "nothing and writes nothing into it.\n"
    "\n"
    "  --json      print one JSON object with the keys of Inspector.inspect(),\n"
    "              each reader also carrying heartbeat_age_ms and lag\n"
    "  --watch     report again every second, with frames per second, until\n"
    "              interrupted (one JSON object per line with --json, each\n"
    "              with a timestamp in seconds since the epoch)\n"
    "  --list      list every region of this format in /dev/shm: name, size,\n"
    "              streams, consumers attached, frames published, publisher\n"
    "              alive or not (one JSON array with --json); other objects\n"
    "              are skipped\n"
    "  -h, --help  print this text\n"
    "\n"
    "Exit status: 0 on success, 1 when NAME is missing or not a region,\n"
    "2 on bad arguments.\n";

struct Options {
    std::string name;
    bool json = false;
    bool watch = false;
    bool list = false;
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
            } else if (arg == "--list") {
                opt.list = true;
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
    if (opt.list) {
        if (have_name || opt.watch) return bad("--list takes no region name and no --watch");
        return std::nullopt;
    }
    if (!have_name) return bad("a region name is needed");
    return std::nullopt;
}

// ---- attaching ----------------------------------------------------------------

// Opens the region, or says on stderr why not.
bool open_region(Inspector& inspector, const Options& opt, const std::string& object_name) {
    if (inspector.open(opt.name)) return true;
    std::fprintf(stderr, "%s\n", describe_open_error(inspector.last_open(), object_name).c_str());
    return false;
}

// ---- the report -------------------------------------------------------------

// One reading of the region and the steady clock just after it.
struct Sample {
    InspectReport report;
    uint64_t now = 0;
    uint64_t wall_ns = 0;  // the wall clock at the same moment
};

// Nothing, with the reason on stderr and the inspector closed, when another
// process shrank the object while it was read.
std::optional<Sample> take_sample(Inspector& inspector, const std::string& object_name) {
    std::optional<InspectReport> report = inspector.inspect();
    if (!report) {
        OpenResult shrank;
        shrank.error = OpenError::shrank;
        std::fprintf(stderr, "%s\n", describe_open_error(shrank, object_name).c_str());
        return std::nullopt;
    }
    Sample s;
    s.report = std::move(*report);
    // Read after the heartbeats, so that a live reader's age is never negative.
    s.now = steady_now_ns();
    s.wall_ns = wall_now_ns();
    return s;
}

std::string text_report(const std::string& object_name, const Sample& s, bool watch,
                        std::optional<double> fps) {
    const InspectReport& r = s.report;
    const HeaderReport& h = r.header;
    std::string out;

    std::vector<std::vector<std::string>> fields = {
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
                        e.heartbeat != 0 ? age_ms(s.now, e.heartbeat) : "-", num(e.last_frame_seen),
                        difference(h.frame_seq, e.last_frame_seen), e.waiting ? "yes" : "no"});
    }
    out += "\nreaders held: " + num(held) + " of " + num(r.readers.size()) + " entries";
    if (r.readers_cut) {
        out += " (list cut: the header declares " + num(h.reader_slots) +
               ", more than the region holds)";
    }
    out += "\n";
    if (held != 0) put_table(out, rows, {true, false, true, true, true, false});
    return out;
}

// The keys and values of Inspector.inspect(), with each reader's age and lag.
std::string json_report(const Sample& s, bool watch, std::optional<double> fps) {
    const InspectReport& r = s.report;
    const HeaderReport& h = r.header;
    std::string out = "{\"session_id\": " + num(h.session_id) +
                      ", \"static_gen\": " + num(r.static_gen) +
                      ", \"frame_seq\": " + num(h.frame_seq) +
                      ", \"readers_connected\": " + num(h.readers_connected) + ", \"streams\": [";
    for (size_t i = 0; i < r.streams.size(); ++i) {
        const StreamDescriptor& d = r.streams[i];
        out += i ? ", " : "";
        out += "{\"id\": " + num(d.id) + ", \"name\": " + json_string(d.name) +
               ", \"dtype\": " + json_string(dtype_name(d.dtype_code)) +
               ", \"dtype_code\": " + num(d.dtype_code) + ", \"components\": " + num(d.components) +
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
               ", \"lag\": " + (e.in_use ? difference(h.frame_seq, e.last_frame_seen) : "null") +
               ", \"waiting\": " + (e.waiting ? "true" : "false") + "}";
    }
    out += "]";
    if (r.readers_cut) out += ", \"readers_cut\": true";
    out += ", \"waiting_consumers\": " + num(r.waiting_consumers);
    out += ", \"publisher_alive\": ";
    out += r.publisher_alive ? "true" : "false";
    if (watch) {
        char buf[32] = "null";
        if (fps) std::snprintf(buf, sizeof buf, "%.3f", *fps);
        out += ", \"frames_per_second\": " + std::string(buf);
        const uint64_t wall = s.wall_ns;
        std::snprintf(buf, sizeof buf, "%llu.%03llu", (unsigned long long)(wall / 1'000'000'000),
                      (unsigned long long)(wall % 1'000'000'000 / 1'000'000));
        out += ", \"timestamp\": " + std::string(buf);
    }
    return out + "}\n";
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---- repeating ---------------------------------------------------------------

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
        std::optional<Sample> sample;
        if ((first || open_region(inspector, opt, object_name)) &&
            (sample = take_sample(inspector, object_name))) {
            const Sample& s = *sample;
            std::optional<double> fps;
            const HeaderReport& h = s.report.header;
            if (previous && previous->report.header.session_id == h.session_id &&
                h.frame_seq >= previous->report.header.frame_seq && s.now > previous->now) {
                fps = double(h.frame_seq - previous->report.header.frame_seq) * 1e9 /
                      double(s.now - previous->now);
            }
            if (opt.json) {
                emit(json_report(s, true, fps));
            } else {
                emit((terminal ? "\x1b[H\x1b[2J"
                      : first  ? ""
                               : "\n") +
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

// ---- listing ------------------------------------------------------------------

struct Listed {
    std::string name;  // as in /dev/shm, without the leading "/"
    uint64_t size = 0;
    size_t streams = 0;
    uint32_t readers_connected = 0;
    uint64_t frame_seq = 0;
    bool publisher_alive = false;
};

constexpr const char* kShmDirectory = "/dev/shm";

// Every region of this format in /dev/shm, by name.  Anything else there
// (directories, links, sockets, semaphores, objects of other programs,
// objects shorter than their header declares) is skipped.  Each candidate is
// read with pread() rather than mapped, so that an object truncated by
// another process while it is read cannot fault the listing, and no read
// goes past what the object holds.
std::vector<Listed> list_regions() {
    constexpr uint64_t kMostDirectoryBytes = 16 << 20;
    std::vector<Listed> out;
    DIR* dir = ::opendir(kShmDirectory);
    if (dir == nullptr) return out;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Non-blocking and without following links: a FIFO or a link put
        // there cannot stall or redirect the listing.
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        RegionHeader h{};
        std::string directory;
        bool region = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h) && header_identity_ok(h) &&
                      h.slots != 0 && header_region_size(h) <= uint64_t(st.st_size);
        if (region) {
            const uint64_t size = std::min<uint64_t>(h.static_size, kMostDirectoryBytes);
            if (uint64_t{h.static_offset} + size <= uint64_t(st.st_size)) {
                directory.resize(size);
                const ssize_t got = ::pread(fd, directory.data(), size, h.static_offset);
                directory.resize(got > 0 ? size_t(got) : 0);
            }
            out.push_back(
                Listed{name, header_region_size(h),
                       read_directory(reinterpret_cast<const std::byte*>(directory.data()),
                                      directory.size())
                           .size(),
                       h.readers_connected, h.frame_seq, publisher_lock_held(fd)});
        }
        ::close(fd);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
}

std::string list_text(const std::vector<Listed>& regions) {
    std::vector<std::vector<std::string>> rows = {
        {"name", "size", "streams", "readers", "frames", "publisher"}};
    for (const Listed& r : regions) {
        rows.push_back({display_text("/" + r.name), num(r.size), num(r.streams),
                        num(r.readers_connected), num(r.frame_seq),
                        r.publisher_alive ? "alive" : "not alive"});
    }
    std::string out;
    put_table(out, rows, {false, true, true, true, true, false}, "");
    return out;
}

std::string list_json(const std::vector<Listed>& regions) {
    std::string out = "[";
    for (size_t i = 0; i < regions.size(); ++i) {
        const Listed& r = regions[i];
        out += i ? ", " : "";
        out += "{\"name\": " + json_string("/" + r.name) + ", \"size\": " + num(r.size) +
               ", \"streams\": " + num(r.streams) +
               ", \"readers_connected\": " + num(r.readers_connected) +
               ", \"frame_seq\": " + num(r.frame_seq) +
               ", \"publisher_alive\": " + (r.publisher_alive ? "true" : "false") + "}";
    }
    return out + "]\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const std::optional<int> status = parse_args(argc, argv, opt)) return *status;
    if (opt.list) {
        const std::vector<Listed> regions = list_regions();
        emit(opt.json ? list_json(regions) : list_text(regions));
        return 0;
    }

    std::string object_name;
    if (!shm_object_name(opt.name, object_name)) object_name = opt.name;
    Inspector inspector;
    if (!open_region(inspector, opt, object_name)) return 1;
    if (opt.watch) return watch(inspector, opt, object_name);

    const std::optional<Sample> s = take_sample(inspector, object_name);
    if (!s) return 1;
    emit(opt.json ? json_report(*s, false, std::nullopt)
                  : text_report(object_name, *s, false, std::nullopt));
    return 0;
}
