// zelk-bridge: carries a region's frames to another machine over ZeroMQ.
//
//   zelk-bridge send NAME ENDPOINT   attaches to region NAME as a consumer
//                                    and sends its layout and its frames
//   zelk-bridge recv ENDPOINT NAME   publishes what it receives into a
//                                    region NAME of the same layout
//   zelk-bridge keygen DIR           writes a key pair for the link
//
// Control messages that consumers of the receiving region send go back the
// other way and are sent into the origin region through the sending
// bridge's own reader entry.
//
// Both sides use one DEALER socket each.  Frames follow the region's
// latest-value rule end to end: the sender reads only the newest frame and
// queues at most two (a newer frame replaces one that waits for room), and
// the receiver republishes only the newest frame of whatever has arrived.  The receiver checks
// every payload against the checksum the sender read and drops the frames that fail.
//
// With keys (--key, --peer-key) the link is encrypted and both sides are
// authenticated with CURVE; the binding side accepts only the listed peers.
// Without keys it stays on this machine (loopback, ipc) unless --insecure.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/directory.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/inspector.hpp>
#include <zelk_core/open_error.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/server.hpp>
#include <zmq.hpp>

#include "keys.hpp"
#include "wire.hpp"

namespace {

using namespace zelk;
using namespace zelk::bridge;
using namespace std::chrono_literals;

constexpr const char* kUsage =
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
    "by a signal, 1 when ENDPOINT or a key cannot be used, 2 on bad arguments.\n";

// Queue bounds, in messages.  The sender queues at most two frames: one
// being written to the network while the next waits, so that large frames
// keep the link busy, and no frame waits behind more than one other; a frame
// that finds both places taken waits alone, replaced by any newer one.  The
// receiver drains whatever has
// arrived at once and keeps only the newest frame, so its queue only lets the
// network side run ahead while it publishes one frame.  It must not be small:
// the frames it would refuse would wait in the TCP buffers instead, where
// nothing drops them (thousands of small frames, seconds behind).  Control
// messages are small and each one counts, so they queue deeper.
constexpr int kSendFrameHwm = 2;
constexpr int kRecvFrameHwm = 1000;
constexpr int kControlHwm = 256;
constexpr int kDrainBatch = 1024;  // messages taken per turn of the receiver's loop

constexpr auto kFrameWaitSlice = 2ms;         // how long one wait for a frame lasts
constexpr uint64_t kRecheckNs = 100'000'000;  // origin re-created? every 100 ms
constexpr uint64_t kHelloNs = 200'000'000;    // receiver without a layout asks again
// The receiver frees the entries of its region's consumers silent for this
// long (a consumer that reads or waits stamps its entry at least every 20 ms),
// looking every kReapEveryNs.
constexpr uint64_t kReapAfterNs = 3'000'000'000;
constexpr uint64_t kReapEveryNs = 250'000'000;
constexpr uint64_t kDefaultMaxRegionBytes = uint64_t{1} << 30;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const ZapHandler* g_zap = nullptr;  // the binding side's, with keys

struct Options {
    std::string mode;
    std::string name;
    std::string endpoint;
    bool bind = false;
    bool stats = false;
    uint64_t corrupt_every = 0;     // test hook: flip one payload byte of every Nth frame sent
    unsigned checksum_threads = 0;  // 0: the core's default
    std::string key_file;           // this side's secret key; empty: no keys
    std::vector<std::string> peer_key_files;
    bool insecure = false;
    uint64_t max_region_bytes = kDefaultMaxRegionBytes;
};

// A byte count with an optional K, M or G (powers of 1024); 0 when it is not one.
uint64_t parse_bytes(const std::string& text) {
    char* end = nullptr;
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    uint64_t n = std::strtoull(text.c_str(), &end, 10);
    const std::string_view unit = end;
    const int shift = unit == "" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    if (shift < 0 || n > (kMaxRegionBytes >> shift)) return 0;
    return n << shift;
}

std::optional<int> parse_args(int argc, char** argv, Options& opt) {
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "zelk-bridge: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    std::vector<std::string> words;
    bool connect = false, bind = false, options_done = false, max_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_done || arg.size() < 2 || arg.front() != '-') {
            words.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--stats") {
            opt.stats = true;
        } else if (arg == "--bind") {
            bind = true;
        } else if (arg == "--connect") {
            connect = true;
        } else if (arg == "--insecure") {
            opt.insecure = true;
        } else if (arg == "--key" || arg == "--peer-key" || arg.starts_with("--key=") ||
                   arg.starts_with("--peer-key=")) {
            const size_t eq = arg.find('=');
            std::string file;
            if (eq != std::string_view::npos) {
                file = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                file = argv[++i];
            }
            if (file.empty()) return bad(std::string(arg.substr(0, eq)) + " needs a file");
            if (arg.starts_with("--key")) {
                if (!opt.key_file.empty()) return bad("--key is given twice");
                opt.key_file = file;
            } else {
                opt.peer_key_files.push_back(file);
            }
        } else if (arg.starts_with("--max-region-bytes=")) {
            const std::string n(arg.substr(arg.find('=') + 1));
            opt.max_region_bytes = parse_bytes(n);
            if (opt.max_region_bytes == 0) return bad("bad byte count " + n);
            max_given = true;
        } else if (arg.starts_with("--checksum-threads=")) {
            const std::string n(arg.substr(arg.find('=') + 1));
            char* end = nullptr;
            const unsigned long threads = std::strtoul(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || threads == 0 || threads > kMaxChecksumThreads) {
                return bad("bad thread count " + n);
            }
            opt.checksum_threads = static_cast<unsigned>(threads);
        } else if (arg.starts_with("--test-corrupt-every=")) {
            // Not in the usage: lets the tests show that the receiver drops
            // a frame damaged on the way.
            const std::string n(arg.substr(arg.find('=') + 1));
            char* end = nullptr;
            opt.corrupt_every = std::strtoull(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || opt.corrupt_every == 0) return bad("bad " + n);
        } else {
            return bad("unknown option " + std::string(arg));
        }
    }
    if (words.empty()) return bad("send, recv or keygen is needed");
    opt.mode = words[0];
    if (opt.mode == "keygen") {
        if (words.size() != 2) return bad("keygen takes one argument, a directory");
        if (argc != 3) return bad("keygen takes no options");
        opt.name = words[1];
        return std::nullopt;
    }
    if (opt.mode != "send" && opt.mode != "recv") return bad("unknown command " + opt.mode);
    if (words.size() != 3) return bad(opt.mode + " takes two arguments");
    if (bind && connect) return bad("--bind and --connect exclude each other");
    if (opt.mode == "send") {
        opt.name = words[1];
        opt.endpoint = words[2];
        if (bind) return bad("send binds already; --connect makes it connect");
        opt.bind = !connect;
    } else {
        opt.endpoint = words[1];
        opt.name = words[2];
        if (connect) return bad("recv connects already; --bind makes it bind");
        opt.bind = bind;
    }
    if (opt.name.empty() || opt.name.find('\0') != std::string::npos) return bad("bad name");
    if (max_given && opt.mode != "recv") return bad("--max-region-bytes is for recv");
    if (opt.key_file.empty() != opt.peer_key_files.empty()) {
        return bad(
            "--key and --peer-key go together: each side needs its own secret key and "
            "the other side's public key");
    }
    if (!opt.key_file.empty() && opt.insecure) {
        return bad("--insecure and --key exclude each other");
    }
    if (opt.key_file.empty() && !opt.insecure && !local_only(opt.endpoint)) {
        std::fprintf(stderr,
                     "zelk-bridge: refusing %s without keys: anyone who reaches it could read "
                     "the frames and send control messages; give --key and --peer-key (see "
                     "zelk-bridge keygen), or --insecure to send in the clear\n",
                     opt.endpoint.c_str());
        return 2;
    }
    return std::nullopt;
}

// ---- counters -----------------------------------------------------------------

struct Stats {
    uint64_t frames = 0, bytes = 0, dropped = 0, failed = 0;
    uint64_t control = 0, control_dropped = 0;
    uint64_t too_large = 0;            // layouts refused for --max-region-bytes
    std::vector<uint64_t> latency_ns;  // samples of the current second
    uint64_t last_frames = 0, last_bytes = 0;
    uint64_t next_print_ns = 0;
    uint64_t last_print_ns = steady_now_ns();

    void sample(uint64_t ns) {
        if (latency_ns.size() < 100'000) latency_ns.push_back(ns);
    }

    // One line of key=value pairs: totals, then the rates and the median and
    // worst latency of the last second.
    void print(const char* mode, uint64_t now_ns) {
        uint64_t p50 = 0, worst = 0;
        if (!latency_ns.empty()) {
            auto mid = latency_ns.begin() + latency_ns.size() / 2;
            std::nth_element(latency_ns.begin(), mid, latency_ns.end());
            p50 = *mid;
            worst = *std::max_element(latency_ns.begin(), latency_ns.end());
        }
        const double s = now_ns > last_print_ns ? double(now_ns - last_print_ns) / 1e9 : 1.0;
        std::printf("%s frames=%" PRIu64 " bytes=%" PRIu64 " dropped=%" PRIu64 " failed=%" PRIu64
                    " control=%" PRIu64 " control_dropped=%" PRIu64 " too_large=%" PRIu64
                    " peers_refused=%" PRIu64
                    " fps=%.1f MBps=%.1f latency_us_p50=%.1f latency_us_max=%.1f\n",
                    mode, frames, bytes, dropped, failed, control, control_dropped, too_large,
                    g_zap != nullptr ? g_zap->refused() : uint64_t{0},
                    double(frames - last_frames) / s, double(bytes - last_bytes) / s / 1e6,
                    double(p50) / 1e3, double(worst) / 1e3);
        std::fflush(stdout);
        latency_ns.clear();
        last_frames = frames;
        last_bytes = bytes;
        last_print_ns = now_ns;
        next_print_ns = now_ns + 1'000'000'000;
    }
};

// ---- the socket -----------------------------------------------------------------

void configure(zmq::socket_t& s, bool sender) {
    s.set(zmq::sockopt::linger, 0);
    // Queue only to peers whose connection is complete: nothing piles up for
    // a peer that is not there, and what cannot be sent is dropped at once.
    s.set(zmq::sockopt::immediate, 1);
    s.set(zmq::sockopt::sndhwm, sender ? kSendFrameHwm : kControlHwm);
    s.set(zmq::sockopt::rcvhwm, sender ? kControlHwm : kRecvFrameHwm);
    // A peer that vanished without closing its connection is noticed within
    // seconds, and the connecting side then dials again.
    s.set(zmq::sockopt::heartbeat_ivl, 1000);
    s.set(zmq::sockopt::heartbeat_timeout, 3000);
    s.set(zmq::sockopt::reconnect_ivl, 100);
    // A frame can be no larger than a region: under 4 GiB.  (Not bounded by
    // --max-region-bytes: a connection cut for a message too large is not
    // dialled again by ZeroMQ, and the receiver would be lost for good.)
    s.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxRegionBytes + sizeof(FrameHead)));
}

// CURVE on the socket: the binding side is the CURVE server, whose ZAP
// handler accepts only the allowed keys; the connecting side knows the
// server's key.  False, with the reason printed, when a key file cannot be used.
bool set_keys(zmq::socket_t& s, const Options& opt, std::vector<CurveKey>& allowed) {
    OwnKeys own;
    std::vector<CurveKey> peers;
    std::string why;
    bool ok = read_secret_key(opt.key_file, own, why);
    for (const std::string& f : opt.peer_key_files) ok = ok && read_public_keys(f, peers, why);
    if (ok && !opt.bind && peers.size() != 1) {
        why = "the connecting side takes one --peer-key: the binding side's public key";
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "zelk-bridge: %s\n", why.c_str());
        return false;
    }
    if (opt.bind) {
        s.set(zmq::sockopt::curve_server, 1);
        s.set(zmq::sockopt::zap_domain, kZapDomain);
        allowed = std::move(peers);
    } else {
        s.set(zmq::sockopt::curve_serverkey, zmq::buffer(peers[0]));
        s.set(zmq::sockopt::curve_publickey, zmq::buffer(own.public_key));
    }
    s.set(zmq::sockopt::curve_secretkey, zmq::buffer(own.secret));
    return true;
}

bool open_endpoint(zmq::socket_t& s, const Options& opt) {
    try {
        if (opt.bind) {
            s.bind(opt.endpoint);
        } else {
            s.connect(opt.endpoint);
        }
        return true;
    } catch (const zmq::error_t& e) {
        std::fprintf(stderr, "zelk-bridge: cannot %s %s: %s\n", opt.bind ? "bind" : "connect to",
                     opt.endpoint.c_str(), e.what());
        return false;
    }
}

// Sends without waiting; false when the queue is full or there is no peer.
bool try_send(zmq::socket_t& s, zmq::message_t& msg) {
    try {
        return s.send(msg, zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t&) {
        return false;  // interrupted by a signal, or the peer is gone
    }
}

bool try_recv(zmq::socket_t& s, zmq::message_t& msg) {
    try {
        return s.recv(msg, zmq::recv_flags::dontwait).has_value();
    } catch (const zmq::error_t&) {
        return false;
    }
}

// Waits up to `timeout` for the socket to become ready for `events`.
void wait_for(zmq::socket_t& s, short events, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{s.handle(), 0, events, 0};
    try {
        zmq::poll(&item, 1, timeout);
    } catch (const zmq::error_t&) {
        // EINTR: the caller checks g_stop.
    }
}

// Waits up to `timeout` for a message to arrive.
void wait_readable(zmq::socket_t& s, std::chrono::milliseconds timeout) {
    wait_for(s, ZMQ_POLLIN, timeout);
}

// Waits up to `timeout` for room in the send queue, or for a message.
void wait_writable(zmq::socket_t& s, std::chrono::milliseconds timeout) {
    wait_for(s, ZMQ_POLLOUT | ZMQ_POLLIN, timeout);
}

// ---- the sending side -----------------------------------------------------------

// Waits for the latest frame number to differ from `seen`, for at most
// `slice`: the core's wait, woken by the publisher right after it publishes
// (after a short spin), without reading the frame, which the caller copies.
void wait_for_new_frame(Client& client, uint32_t seen, std::chrono::microseconds slice) {
    if (!client.is_open()) {
        std::this_thread::sleep_for(slice);
        return;
    }
    client.wait_for_publication(seen, std::chrono::nanoseconds(slice).count());
}

bool object_exists(const std::string& object) {
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Why the region cannot be attached, in the words every tool uses.
std::string why_not_open(const std::string& name) {
    Inspector probe;
    if (probe.open(name)) return "region " + name + " has no valid directory yet";
    std::string object;
    shm_object_name(name, object);
    return describe_open_error(probe.last_open(), object);
}

// Buffers for outgoing frames, handed to ZeroMQ without a copy and given
// back by its I/O thread once sent.  Being reused, they stay mapped and warm
// instead of being faulted in for every frame (about half the copy's time
// for large frames).  One per frame the send queue holds, one on the wire,
// one pending and one being filled.
class SendBuffers {
public:
    static constexpr size_t kCount = kSendFrameHwm + 3;

    // A free buffer of at least `bytes` bytes as a message of that size, or
    // false when every buffer is still in flight.
    bool take(size_t bytes, zmq::message_t& msg) {
        for (Buffer& b : buffers_) {
            // Acquire: ZeroMQ was done with the bytes before it gave them back.
            if (b.busy.load(std::memory_order_acquire)) continue;
            if (b.size < bytes) {
                b.data = std::make_unique<std::byte[]>(bytes);
                b.size = bytes;
            }
            b.busy.store(true, std::memory_order_relaxed);  // only this thread takes
            msg.rebuild(b.data.get(), bytes, &give_back, &b);
            return true;
        }
        return false;
    }

private:
    struct Buffer {
        std::unique_ptr<std::byte[]> data;
        size_t size = 0;
        std::atomic<bool> busy{false};
    };
    // Called by ZeroMQ (its I/O thread, or this one for a message not sent).
    static void give_back(void*, void* hint) {
        // Release: every read of the bytes happened before the buffer is free.
        static_cast<Buffer*>(hint)->busy.store(false, std::memory_order_release);
    }
    Buffer buffers_[kCount];
};

class Sender {
public:
    Sender(const Options& opt, zmq::socket_t& socket, SendBuffers& buffers)
        : opt_(opt), socket_(socket), buffers_(buffers) {}

    void run() {
        Stats stats;
        uint64_t next_attach_ns = 0;
        bool told_missing = false;
        while (!g_stop) {
            const uint64_t now = steady_now_ns();
            if (!client_.is_open() && now >= next_attach_ns) {
                next_attach_ns = now + kRecheckNs;
                if (attach()) {
                    std::fprintf(stderr, "zelk-bridge: sending %s (%zu streams)\n",
                                 opt_.name.c_str(), client_.directory().streams.size());
                    told_missing = false;
                } else if (!told_missing) {
                    std::fprintf(stderr, "zelk-bridge: %s; waiting for it\n",
                                 why_not_open(opt_.name).c_str());
                    told_missing = true;
                }
            }
            if (client_.is_open() && now >= next_check_ns_) {
                next_check_ns_ = now + kRecheckNs;
                keep_alive();
                if (origin_changed()) {
                    std::fprintf(stderr, "zelk-bridge: %s was re-created\n", opt_.name.c_str());
                    client_.close();
                    next_attach_ns = 0;
                    continue;
                }
            }

            take_messages(stats);
            if (layout_pending_ && client_.is_open()) {
                zmq::message_t msg(layout_msg_.data(), layout_msg_.size());
                if (try_send(socket_, msg)) layout_pending_ = false;
            }
            if (!client_.is_open() || layout_pending_) {
                wait_readable(socket_, 2ms);
            } else if (!send_latest(stats)) {
                if (pending_.size() != 0) {
                    wait_writable(socket_, 1ms);
                } else {
                    wait_for_new_frame(client_, seen_number_, kFrameWaitSlice);
                }
            }
            if (opt_.stats && steady_now_ns() >= stats.next_print_ns) {
                stats.print("send", steady_now_ns());
            }
        }
        if (opt_.stats) stats.print("send", steady_now_ns());
    }

private:
    bool attach() {
        if (!client_.open(opt_.name)) return false;
        if (!client_.load_directory()) {
            client_.close();
            return false;
        }
        const RegionHeader& h = *client_.mapping_owner()->view().header();
        session_ = load_relaxed(h.session_id);
        static_gen_ = load_relaxed(h.static_gen);
        const Capacities caps{load_relaxed(h.slots), load_relaxed(h.reader_slots),
                              load_relaxed(h.static_bytes_cap), load_relaxed(h.frame_bytes_cap),
                              load_relaxed(h.control_per_reader)};
        const std::string directory = write_directory(client_.directory().streams);
        key_ = layout_key(caps, directory);
        LayoutHead head{kKindLayout, kWireVersion, key_, caps,
                        static_cast<uint32_t>(directory.size())};
        layout_msg_.assign(reinterpret_cast<const char*>(&head), sizeof head);
        layout_msg_ += directory;
        start_over();
        return true;
    }

    // Stamps the bridge's reader entry while no frames come, so that the
    // origin publisher does not take it for a consumer gone silent: a copy
    // of nothing newer than everything stamps the entry and copies nothing.
    void keep_alive() {
        FrameCopy meta;
        client_.copy_latest_frame(UINT64_MAX, meta, [](uint32_t) -> std::byte* { return nullptr; });
    }

    // A new creation rewrites the header in place (another session or
    // directory generation) or puts another object under the name.
    bool origin_changed() const {
        const auto mapping = client_.mapping_owner();
        if (!mapping || mapping->view().header() == nullptr) return true;  // let go meanwhile
        const RegionHeader& h = *mapping->view().header();
        if (load_relaxed(h.session_id) != session_ || load_relaxed(h.static_gen) != static_gen_) {
            return true;
        }
        // A name that is gone is not a new region yet: the old one still
        // serves whatever its publisher writes.
        std::string object;
        return shm_object_name(opt_.name, object) && object_exists(object) &&
               !mapping->names_this_object(object);
    }

    // Hello: the receiver wants the layout.  Control: into the origin region.
    void take_messages(Stats& stats) {
        zmq::message_t msg;
        for (int i = 0; i < 256 && try_recv(socket_, msg); ++i) {
            if (auto hello = read_head<HelloHead>(msg.data(), msg.size(), kKindHello);
                hello && msg.size() == sizeof(HelloHead)) {
                if (hello->layout_key != key_) start_over();
            } else if (auto c = read_head<ControlHead>(msg.data(), msg.size(), kKindControl);
                       c && msg.size() == sizeof(ControlHead) + c->data_bytes && c->type != 0) {
                // The origin publisher sees the message as this bridge's; the
                // remote consumer's reader_id has no meaning in its region.
                const bool sent =
                    client_.is_open() &&
                    client_.send_control(c->type, msg.data<std::byte>() + sizeof(ControlHead),
                                         c->data_bytes);
                ++(sent ? stats.control : stats.control_dropped);
            } else {
                ++stats.control_dropped;  // nothing a receiver sends
            }
        }
    }

    // Reads the newest frame when there is one newer than the last one read,
    // then tries to send it.  A frame that cannot go yet (the queue is full,
    // or no receiver is there) stays pending until it goes or a newer frame
    // replaces it, so that the receiver always ends up with the newest one,
    // even when the publisher then pauses.  False when nothing could be done.
    bool send_latest(Stats& stats) {
        const auto mapping = client_.mapping_owner();
        const RegionHeader* h = mapping ? mapping->view().header() : nullptr;
        if (h == nullptr) return false;
        // Acquire: pairs with the publisher's release store of the number.
        const uint32_t number = load_acquire(h->last_frame_number);
        // The slot is looked at even when the number is the one seen last: a
        // number can come again (written by hand, or by a process that does
        // not follow the format) and the look costs a few loads.
        const bool progress = read_newest(number, stats);
        if (pending_.size() == 0 || !try_send(socket_, pending_)) return progress;
        ++stats.frames;
        stats.bytes += pending_bytes_;
        stats.sample(steady_now_ns() - pending_since_);
        return true;
    }

    // Copies the newest frame into `pending_`; false when there was none to copy.
    bool read_newest(uint32_t number, Stats& stats) {
        const uint64_t start = steady_now_ns();
        FrameCopy meta;
        zmq::message_t msg;
        bool no_room = false;
        const CopyResult r =
            client_.copy_latest_frame(last_frame_id_, meta, [&](uint32_t bytes) -> std::byte* {
                no_room = !buffers_.take(sizeof(FrameHead) + size_t{bytes}, msg);
                return no_room ? nullptr : msg.data<std::byte>() + sizeof(FrameHead);
            });
        if (no_room) {
            // Every buffer is queued or on the wire; one comes back soon.
            std::this_thread::sleep_for(100us);
            return false;
        }
        if (r == CopyResult::none) {
            seen_number_ = number;
            return false;
        }
        if (r == CopyResult::overtaken) return true;  // a newer one is there: again at once
        seen_number_ = number;
        if (meta.session_id != session_) {
            // Published by a new creation, which may have another layout:
            // nothing of it goes out before the new layout.
            next_check_ns_ = 0;
            return false;
        }
        if (last_frame_id_ != 0 && meta.frame_id > last_frame_id_ + 1) {
            stats.dropped += meta.frame_id - last_frame_id_ - 1;  // published while we were busy
        }
        last_frame_id_ = meta.frame_id;

        FrameHead head{kKindFrame,
                       kWireVersion,
                       key_,
                       meta.frame_id,
                       meta.sim_time,
                       wall_now_ns(),
                       meta.payload_bytes,
                       meta.tlv_count,
                       meta.checksum,
                       static_cast<uint32_t>(meta.session_id)};
        std::memcpy(msg.data(), &head, sizeof head);
        if (opt_.corrupt_every != 0 && ++sent_count_ % opt_.corrupt_every == 0) {
            msg.data<unsigned char>()[sizeof head + meta.payload_bytes / 2] ^= 0x01;
        }
        if (pending_.size() != 0) ++stats.dropped;  // replaced before it could go
        pending_ = std::move(msg);
        pending_bytes_ = meta.payload_bytes;
        pending_since_ = start;
        return true;
    }

    // Sends the layout and then the newest frame again, as for a receiver
    // that has just come: it needs both, even when the publisher is paused.
    void start_over() {
        layout_pending_ = true;
        pending_.rebuild(size_t{0});
        last_frame_id_ = 0;
        seen_number_ = 0;
    }

    const Options& opt_;
    zmq::socket_t& socket_;
    SendBuffers& buffers_;
    Client client_;
    uint64_t session_ = 0;
    uint32_t static_gen_ = 0;
    uint64_t key_ = 0;
    std::string layout_msg_;
    bool layout_pending_ = false;
    uint64_t next_check_ns_ = 0;
    uint64_t last_frame_id_ = 0;
    uint32_t seen_number_ = 0;
    uint64_t sent_count_ = 0;
    zmq::message_t pending_;  // the newest frame read and not yet sent; empty when none
    uint32_t pending_bytes_ = 0;
    uint64_t pending_since_ = 0;
};

// ---- the receiving side ---------------------------------------------------------

// The frame stream records of a payload, as a reader's walk finds them.
uint64_t frame_records(const std::byte* payload, uint32_t bytes) {
    uint64_t n = 0;
    walk_frame_records(payload, bytes, [&](const FrameRecord&) {
        ++n;
        return true;
    });
    return n;
}

class Receiver {
public:
    Receiver(const Options& opt, zmq::socket_t& socket) : opt_(opt), socket_(socket) {}

    void run() {
        Stats stats;
        while (!g_stop) {
            wait_readable(socket_, 2ms);
            zmq::message_t latest;  // the newest frame of those that arrived
            zmq::message_t msg;
            for (int i = 0; i < kDrainBatch && try_recv(socket_, msg); ++i) {
                switch (message_kind(msg.data(), msg.size())) {
                    case kKindLayout: apply_layout(msg, stats); break;
                    case kKindFrame: latest.swap(msg); break;
                    default: break;  // nothing a sender sends
                }
            }
            if (latest.size() != 0) publish(latest, stats);
            forward_control(stats);
            // A region let go (its object was cut short under it) is made
            // again from the layout, which the hello below asks for.
            if (!server_.is_mapped()) key_ = 0;
            const uint64_t now = steady_now_ns();
            if (server_.is_mapped() && now >= next_reap_ns_) {
                next_reap_ns_ = now + kReapEveryNs;
                server_.reap_stale_readers(now, kReapAfterNs);
            }
            if ((key_ == 0 || ask_layout_) && now >= next_hello_ns_) {
                next_hello_ns_ = now + kHelloNs;
                HelloHead head{kKindHello, kWireVersion, key_};
                zmq::message_t hello(&head, sizeof head);
                if (try_send(socket_, hello)) ask_layout_ = false;
            }
            if (opt_.stats && now >= stats.next_print_ns) stats.print("recv", now);
        }
        if (opt_.stats) stats.print("recv", steady_now_ns());
    }

private:
    // Creates the local region for a layout, unless it is the current one.
    // A region left by an earlier receiver with the same layout is taken
    // over as it stands, so that its consumers keep their entries.
    void apply_layout(const zmq::message_t& msg, Stats& stats) {
        const auto head = read_head<LayoutHead>(msg.data(), msg.size(), kKindLayout);
        if (!head || msg.size() != sizeof(LayoutHead) + size_t{head->directory_bytes}) return;
        const std::string directory(msg.data<char>() + sizeof(LayoutHead), head->directory_bytes);
        const uint64_t key = layout_key(head->caps, directory);
        if (key != head->layout_key) return;
        if (key == key_ && server_.is_mapped()) return;
        // The region that create() would make of it, which must stay under
        // --max-region-bytes: the peer decides the capacities.
        const uint32_t static_cap =
            head->caps.static_bytes_cap == 0 ? head->directory_bytes : head->caps.static_bytes_cap;
        const std::optional<Layout> size =
            compute_layout(head->caps.slots, head->caps.reader_slots, static_cap,
                           head->caps.frame_bytes_cap, head->caps.control_per_reader);
        if (size && size->total > opt_.max_region_bytes) {
            ++stats.too_large;
            if (key != too_large_key_) {
                std::fprintf(stderr,
                             "zelk-bridge: refused a layout of %" PRIu64
                             " bytes for %s: larger than --max-region-bytes=%" PRIu64 "\n",
                             size->total, opt_.name.c_str(), opt_.max_region_bytes);
            }
            too_large_key_ = key;
            return;
        }

        ServerConfig config;
        config.name = opt_.name;
        config.slots = head->caps.slots;
        config.reader_slots = head->caps.reader_slots;
        config.static_bytes_cap = head->caps.static_bytes_cap;
        config.frame_bytes_cap = head->caps.frame_bytes_cap;
        config.control_per_reader = head->caps.control_per_reader;
        const std::vector<StreamDescriptor> streams =
            read_directory(reinterpret_cast<const std::byte*>(directory.data()), directory.size());
        // The directory must come out of the region exactly as it went in.
        if (write_directory(streams) != directory) return;
        const bool resumed = server_.resume(config, streams);
        if (!resumed && !server_.create(config, streams)) {
            // Told once per layout: the sender offers it again and again.
            if (key != refused_key_) {
                std::fprintf(
                    stderr, "zelk-bridge: cannot create region %s: %s\n", opt_.name.c_str(),
                    describe_open_error(server_.last_error(), server_.object_name()).c_str());
            }
            refused_key_ = key;
            key_ = 0;
            return;
        }
        std::fprintf(stderr, "zelk-bridge: %s region %s (%zu streams, frames up to %u bytes)\n",
                     resumed ? "resumed" : "created", opt_.name.c_str(), streams.size(),
                     config.frame_bytes_cap);
        key_ = key;
        refused_key_ = 0;
        last_frame_id_ = 0;
        published_any_ = false;
    }

    void publish(const zmq::message_t& msg, Stats& stats) {
        const auto head = read_head<FrameHead>(msg.data(), msg.size(), kKindFrame);
        if (!head || msg.size() != sizeof(FrameHead) + size_t{head->payload_bytes}) return;
        // The sender sends its newest frame again to a receiver that asks for
        // the layout; one already published here is not published twice.
        if (head->frame_id == last_frame_id_ && head->session_tag == last_session_tag_ &&
            head->layout_key == key_ && published_any_) {
            return;
        }
        last_session_tag_ = head->session_tag;
        if (last_frame_id_ != 0 && head->frame_id > last_frame_id_ + 1) {
            stats.dropped += head->frame_id - last_frame_id_ - 1;
        }
        last_frame_id_ = head->frame_id;  // a re-created origin starts again from 1
        if (head->layout_key != key_ || !server_.is_mapped()) {
            ++stats.dropped;  // of a layout this side does not have (yet), or refused
            ask_layout_ = ask_layout_ || head->layout_key != too_large_key_;
            return;
        }
        const std::byte* payload = msg.data<std::byte>() + sizeof(FrameHead);
        // The checksum covers the payload, not the head: a record count that
        // the payload does not bear out is not passed on to consumers.
        if (frame_records(payload, head->payload_bytes) != head->tlv_count) {
            ++stats.failed;
            return;
        }
        // Checked as it is copied into the region (one pass), published only
        // when it agrees with the origin slot's checksum.
        const PayloadPublish r = server_.relay_payload(
            payload, head->payload_bytes, head->tlv_count, head->sim_time, head->checksum);
        if (r == PayloadPublish::checksum_mismatch) {
            ++stats.failed;
            return;
        }
        if (r != PayloadPublish::published) {
            ++stats.dropped;
            return;
        }
        published_any_ = true;
        ++stats.frames;
        stats.bytes += head->payload_bytes;
        const uint64_t now = wall_now_ns();
        if (now > head->sent_ns) stats.sample(now - head->sent_ns);
    }

    // The local consumers' control messages, to the sender.
    void forward_control(Stats& stats) {
        if (!server_.is_mapped()) return;
        for (const ControlMessage& m : server_.poll_control(64)) {
            zmq::message_t msg(sizeof(ControlHead) + m.data.size());
            const ControlHead head{kKindControl, kWireVersion, m.reader_id, m.type,
                                   static_cast<uint32_t>(m.data.size())};
            std::memcpy(msg.data(), &head, sizeof head);
            if (!m.data.empty()) {
                std::memcpy(msg.data<char>() + sizeof head, m.data.data(), m.data.size());
            }
            ++(try_send(socket_, msg) ? stats.control : stats.control_dropped);
        }
    }

    const Options& opt_;
    zmq::socket_t& socket_;
    Server server_;
    uint64_t key_ = 0;
    uint64_t too_large_key_ = 0;  // the last layout refused for its size
    uint64_t refused_key_ = 0;    // the last layout that could not be created
    bool ask_layout_ = false;
    uint64_t next_hello_ns_ = 0;
    uint64_t next_reap_ns_ = 0;
    uint64_t last_frame_id_ = 0;
    uint32_t last_session_tag_ = 0;
    bool published_any_ = false;  // of the current layout
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const std::optional<int> status = parse_args(argc, argv, opt)) return *status;

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (opt.checksum_threads != 0) set_checksum_threads(opt.checksum_threads);

    if (opt.mode == "keygen") {
        std::string why;
        if (!write_key_pair(opt.name, why)) {
            std::fprintf(stderr, "zelk-bridge: %s\n", why.c_str());
            return 1;
        }
        std::printf("wrote %s/%s (secret: stays here) and %s/%s (public: for the other side)\n",
                    opt.name.c_str(), kSecretFileName, opt.name.c_str(), kPublicFileName);
        return 0;
    }
    if (opt.insecure) {
        std::fprintf(stderr,
                     "zelk-bridge: warning: --insecure: %s carries frames and control messages "
                     "in the clear, to and from any peer\n",
                     opt.endpoint.c_str());
    }

    // Outlives the context, which gives the buffers back as it ends.
    static SendBuffers buffers;
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    configure(socket, opt.mode == "send");
    std::vector<CurveKey> allowed;
    if (!opt.key_file.empty() && !set_keys(socket, opt, allowed)) return 1;
    // Bound before the socket is, so that no peer is let in unchecked: a
    // CURVE server without a ZAP handler would accept any client key.
    std::optional<ZapHandler> zap;
    if (!opt.key_file.empty() && opt.bind) {
        zap.emplace(context, std::move(allowed));
        g_zap = &*zap;
    }
    // Keys that do not fit are otherwise only a silence.
    std::optional<HandshakeWatch> watch;
    if (!opt.key_file.empty()) watch.emplace(socket, !opt.bind);
    if (!open_endpoint(socket, opt)) return 1;

    if (opt.mode == "send") {
        Sender(opt, socket, buffers).run();
    } else {
        Receiver(opt, socket).run();
    }
    stop_checksum_threads();
    return 0;
}
