/*
 * Turns the argument vector into a filled Options, or into an exit status once the help or the
 * reason for stopping is printed. The work runs in three passes that must keep their order: flags
 * are sorted from plain words, the words are read as a command with its arguments, then options
 * are checked against one another. Every pass answers with an optional: empty means go on, and any
 * held value, 0 included, means stop with that status. Facts that Options cannot express travel
 * between the passes in Words.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <zelk_core/checksum.hpp>
#include <zelk_core/region_format.hpp>

#include "keys.hpp"

namespace zelk::bridge {

// Goes to standard output for --help and to standard error behind a bad argument's reason. The
// defaults are spelled out by hand, so the 1G here has to follow kDefaultMaxRegionBytes when that
// changes.
const char* const kUsage =
    "usage: zelk-bridge send [options] NAME ENDPOINT\n"
    "       zelk-bridge recv [options] ENDPOINT NAME\n"
    "       zelk-bridge keygen DIR\n"
    "\n"
    "send: attaches to the local region NAME as a consumer and sends its layout\n"
    "      and each new frame to ENDPOINT; control messages coming back are\n"
    "      sent into NAME through this bridge's reader entry.\n"
    "recv: receives from ENDPOINT and publishes into a local region NAME with\n"
    "      the same streams and capacities, re-created when they change.\n"
    "keygen: writes a new key pair into DIR: bridge.key (secret, mode 0600)\n"
    "      and bridge.pub (public); existing files are never overwritten.\n"
    "\n"
    "ENDPOINT is a ZeroMQ endpoint such as tcp://*:5555 or tcp://robot:5555.\n"
    "By default send binds and recv connects.  Beyond loopback and ipc://,\n"
    "both sides need keys (--key, --peer-key) or --insecure.\n"
    "\n"
    "  --key FILE  this side's secret key (a bridge.key); the link is then\n"
    "              encrypted and authenticated with CURVE\n"
    "  --peer-key FILE\n"
    "              the other side's public key: for the connecting side the\n"
    "              binding side's bridge.pub; for the binding side the keys of\n"
    "              the peers it accepts (one a line; may be given again)\n"
    "  --insecure  allow a link without keys beyond this machine (frames and\n"
    "              control messages in the clear, any peer accepted); without\n"
    "              keys only loopback TCP and ipc:// endpoints are allowed\n"
    "  --max-region-bytes=N\n"
    "              recv: create no region larger than N bytes (suffix K, M or\n"
    "              G allowed; default 1G); larger layouts are refused and counted\n"
    "  --bind      bind ENDPOINT instead of connecting (recv)\n"
    "  --connect   connect to ENDPOINT instead of binding (send)\n"
    "  --stats     print counters once a second on standard output\n"
    "  --checksum-threads=N\n"
    "              check large frames on N threads (default: the environment's\n"
    "              ZELK_CHECKSUM_THREADS, else 1)\n"
    "  -h, --help  print this text\n"
    "\n"
    "Runs until interrupted (SIGINT or SIGTERM).  Exit status: 0 when stopped\n"
    "by a signal; 1 when ENDPOINT cannot be bound or connected, or a key file\n"
    "cannot be read or written; 2 on bad arguments, an ENDPOINT beyond this\n"
    "machine without keys or --insecure included.\n";

namespace {

// Returns the status instead of exiting, so a check can write `return bad(...)` and the int
// becomes a filled optional that stops parse_args.
int bad(const std::string& why) {
    std::fprintf(stderr, "zelk-bridge: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// What the flag loop found besides the options themselves.
struct Words {
    std::vector<std::string> words;  // the command and its arguments
    // Kept apart from `bind` because Options has a single bool for the direction, which could not
    // show that both flags were given.
    bool connect = false;
    bool bind = false;
    // The limit has a default, so its value alone cannot tell whether the flag was used; send has
    // to refuse the flag even when it repeats the default.
    bool max_given = false;
};

// --key FILE, --key=FILE, --peer-key FILE or --peer-key=FILE at argv[i].
std::optional<int> read_key_flag(int argc, char** argv, int& i, Options& opt) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    std::string file;
    if (eq != std::string_view::npos) {
        file = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
        // Advancing the caller's index consumes the file name, so the flag loop does not see it
        // again as a word. The next argument is taken whatever it looks like, even one that starts
        // with a dash.
        file = argv[++i];
    }
    // Catches both `--key=` and a `--key` that ends the line. With no '=' found, eq is npos and
    // substr gives the whole flag for the message.
    if (file.empty()) return bad(std::string(arg.substr(0, eq)) + " needs a file");
    // A prefix test is enough, since the caller passes only the two flags in their two forms and
    // `--peer-key` does not start this way.
    if (arg.starts_with("--key")) {
        if (!opt.key_file.empty()) return bad("--key is given twice");
        opt.key_file = file;
    } else {
        opt.peer_key_files.push_back(file);
    }
    return std::nullopt;
}

// A flag with a number after '=': --max-region-bytes, --checksum-threads and
// the test hook; `known` tells whether the flag is one of them.
std::optional<int> read_number_flag(std::string_view arg, Options& opt, Words& w, bool& known) {
    known = true;
    // Without an '=' find gives npos, and npos + 1 wraps to 0, so n is the whole argument; that is
    // harmless because no prefix below matches then.
    const std::string n(arg.substr(arg.find('=') + 1));
    char* end = nullptr;
    if (arg.starts_with("--max-region-bytes=")) {
        opt.max_region_bytes = parse_bytes(n);
        // parse_bytes uses 0 for failure, so a limit of 0 is refused along with malformed text.
        if (opt.max_region_bytes == 0) return bad("bad byte count " + n);
        w.max_given = true;
    } else if (arg.starts_with("--checksum-threads=")) {
        const unsigned long threads = std::strtoul(n.c_str(), &end, 10);
        // Zero is refused because in Options it stands for the core's default. The test of *end
        // turns away trailing text such as `4x`.
        if (n.empty() || *end != '\0' || threads == 0 || threads > kMaxChecksumThreads) {
            return bad("bad thread count " + n);
        }
        opt.checksum_threads = static_cast<unsigned>(threads);
    } else if (arg.starts_with("--test-corrupt-every=")) {
        // Not in the usage: lets the tests show that the receiver drops
        // a frame damaged on the way.
        opt.corrupt_every = std::strtoull(n.c_str(), &end, 10);
        if (n.empty() || *end != '\0' || opt.corrupt_every == 0) return bad("bad " + n);
    } else {
        known = false;
    }
    return std::nullopt;
}

// The flag loop: every flag into `opt`, the other words into `w`.
std::optional<int> read_flags(int argc, char** argv, Options& opt, Words& w) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool known = true;
        std::optional<int> status;
        // A lone "-" and an empty argument count as words, as does everything after "--", which
        // lets a name begin with a dash.
        if (options_done || arg.size() < 2 || arg.front() != '-') {
            w.words.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            // Stops at once, so arguments after --help are not looked at; a bad one before it has
            // already ended the loop with 2.
            return 0;
        } else if (arg == "--stats") {
            opt.stats = true;
        } else if (arg == "--bind") {
            w.bind = true;
        } else if (arg == "--connect") {
            w.connect = true;
        } else if (arg == "--insecure") {
            opt.insecure = true;
        } else if (arg == "--key" || arg == "--peer-key" || arg.starts_with("--key=") ||
                   arg.starts_with("--peer-key=")) {
            status = read_key_flag(argc, argv, i, opt);
        } else {
            status = read_number_flag(arg, opt, w, known);
        }
        if (status) return status;
        if (!known) return bad("unknown option " + std::string(arg));
    }
    return std::nullopt;
}

// The command, its two arguments and the direction of the link.
std::optional<int> check_command(int argc, const Words& w, Options& opt) {
    if (w.words.empty()) return bad("send, recv or keygen is needed");
    opt.mode = w.words[0];
    if (opt.mode == "keygen") {
        if (w.words.size() != 2) return bad("keygen takes one argument, a directory");
        // Counts the raw arguments: program, keygen and DIR make 3. A flag, or even "--", makes it
        // 4 and is caught here, although it left no trace in the words.
        if (argc != 3) return bad("keygen takes no options");
        opt.name = w.words[1];
        return std::nullopt;
    }
    if (opt.mode != "send" && opt.mode != "recv") return bad("unknown command " + opt.mode);
    if (w.words.size() != 3) return bad(opt.mode + " takes two arguments");
    if (w.bind && w.connect) return bad("--bind and --connect exclude each other");
    if (opt.mode == "send") {
        opt.name = w.words[1];
        opt.endpoint = w.words[2];
        if (w.bind) return bad("send binds already; --connect makes it connect");
        opt.bind = !w.connect;
    } else {
        opt.endpoint = w.words[1];
        opt.name = w.words[2];
        if (w.connect) return bad("recv connects already; --bind makes it bind");
        opt.bind = w.bind;
    }
    return std::nullopt;
}

// The options that exclude or need one another, and the keys a link needs.
std::optional<int> check_options(const Words& w, const Options& opt) {
    if (opt.name.empty() || opt.name.find('\0') != std::string::npos) return bad("bad name");
    if (w.max_given && opt.mode != "recv") return bad("--max-region-bytes is for recv");
    // True when exactly one of the two is missing; both present or both absent pass.
    if (opt.key_file.empty() != opt.peer_key_files.empty()) {
        return bad(
            "--key and --peer-key go together: each side needs its own secret key and "
            "the other side's public key");
    }
    if (!opt.key_file.empty() && opt.insecure) {
        return bad("--insecure and --key exclude each other");
    }
    // Relies on the pairing check above: with no key file there are no peer keys either, so this
    // is a link in the clear. It then has to stay on this machine or be asked for with --insecure.
    if (opt.key_file.empty() && !opt.insecure && !local_only(opt.endpoint)) {
        std::fprintf(stderr,
                     "zelk-bridge: refusing %s without keys: anyone who reaches it could read "
                     "the frames and send control messages; give --key and --peer-key (see "
                     "zelk-bridge keygen), or --insecure to send in the clear\n",
                     opt.endpoint.c_str());
        // The same status as bad(), but without the usage text, so that the explanation is not
        // buried under it.
        return 2;
    }
    return std::nullopt;
}

}  // namespace

uint64_t parse_bytes(const std::string& text) {
    char* end = nullptr;
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number;
    // requiring a digit first rules out both.
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    uint64_t n = std::strtoull(text.c_str(), &end, 10);
    const std::string_view unit = end;
    const int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // The limit is shifted down rather than n up, so the comparison cannot overflow. An unknown
    // unit such as "KB" has shift -1 and leaves before any shift is done. For "2G", n is 2 and
    // shift 30, giving 2147483648 if the limit allows it.
    if (shift < 0 || n > (kMaxRegionBytes >> shift)) return 0;
    return n << shift;
}

// When a status comes back, opt may be only partly filled and should not be used.
std::optional<int> parse_args(int argc, char** argv, Options& opt) {
    Words w;
    if (const std::optional<int> status = read_flags(argc, argv, opt, w)) return status;
    if (const std::optional<int> status = check_command(argc, w, opt)) return status;
    // keygen has no endpoint and accepts no options, so the link checks do not apply to it.
    if (opt.mode == "keygen") return std::nullopt;
    return check_options(w, opt);
}

}  // namespace zelk::bridge
