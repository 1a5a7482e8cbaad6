// zelk-inspect: reports the live state of a region (header, streams, attached
// readers) from outside its publisher and consumers, as aligned text or as
// JSON, once or every second.  Opens the region through Inspector alone, so
// it claims nothing, writes nothing and reads nothing outside the mapping.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <zelk_core/clock.hpp>
#include <zelk_core/inspector.hpp>
#include <zelk_core/open_error.hpp>
#include <zelk_core/shm_mapping.hpp>

#include "inspector/list_regions.hpp"
#include "report.hpp"

namespace {

using namespace zelk;
using namespace zelk::inspect;

constexpr const char* kUsage =
    "usage: zelk-inspect [--json] [--watch] NAME\n"
    "       zelk-inspect --list [--json]\n"
    "\n"
    "Reports the shared-memory region NAME: its header, the id, size and age\n"
    "of its latest frame, its streams, the readers attached to it (alive or\n"
    "not) and how many entries are free, and whether a live publisher holds\n"
    "it.  Claims nothing and writes nothing into it.\n"
    "\n"
    "  --json      print one JSON object with the keys of Inspector.inspect(),\n"
    "              the held readers only, each also carrying its slot,\n"
    "              heartbeat_age_ms and lag; then readers_free and latest_frame\n"
    "  --watch     report again every second, with frames per second, until\n"
    "              interrupted: redrawn in place on a terminal, one report\n"
    "              after another elsewhere (one JSON object per line with\n"
    "              --json, each with a timestamp in seconds since the epoch)\n"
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

// ---- sampling -----------------------------------------------------------------

// Nothing, with the reason on stderr and the inspector closed, when another
// process shrank the object while it was read.
std::optional<Sample> take_sample(Inspector& inspector, const std::string& object_name) {
    std::optional<InspectReport> report = inspector.inspect();
    if (!report) {
        Failure shrank;
        shrank.error = Reason::shrank;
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

// The report drawn over the previous one on a terminal, without clearing the
// screen first (which flickers): from the top left, each line erased to its
// end after its text, and whatever the previous report had below erased.
std::string in_place(const std::string& report) {
    std::string out = "\x1b[H";
    for (const char c : report) {
        if (c == '\n') out += "\x1b[K";
        out += c;
    }
    return out + "\x1b[J";
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---- repeating ---------------------------------------------------------------

// One report of a watch; `previous` becomes this one's sample, or nothing
// when the region could not be read.
void watch_once(Inspector& inspector, const Options& opt, const std::string& object_name,
                bool first, std::optional<Sample>& previous) {
    std::optional<Sample> sample;
    if (!(first || open_region(inspector, opt, object_name)) ||
        !(sample = take_sample(inspector, object_name))) {
        previous.reset();
        return;
    }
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
    } else if (isatty(STDOUT_FILENO)) {
        emit(in_place(text_report(object_name, s, true, fps)));
    } else {
        if (!first) emit("\n");
        emit(text_report(object_name, s, true, fps));
    }
    previous = s;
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

    std::optional<Sample> previous;
    uint64_t deadline = steady_now_ns();
    for (bool first = true;; first = false) {
        watch_once(inspector, opt, object_name, first, previous);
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
    if (opt.list) {
        const std::vector<ListedRegion> regions = list_regions();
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
