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
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include <zelk_core/checksum.hpp>
#include <zmq.hpp>

#include "keys.hpp"
#include "link.hpp"
#include "options.hpp"
#include "receiver.hpp"
#include "sender.hpp"

namespace {

using namespace zelk;
using namespace zelk::bridge;

StopFlags g_flags;
void on_signal(int) { g_flags.signalled = 1; }

// keygen: a new key pair into the directory named.
int keygen(const Options& opt) {
    std::string why;
    if (!write_key_pair(opt.name, why)) {
        std::fprintf(stderr, "zelk-bridge: %s\n", why.c_str());
        return 1;
    }
    std::printf("wrote %s/%s (secret: stays here) and %s/%s (public: for the other side)\n",
                opt.name.c_str(), kSecretFileName, opt.name.c_str(), kPublicFileName);
    return 0;
}

// send or recv over one socket until a signal stops it.
int run_link(const Options& opt) {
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
    if (!opt.key_file.empty() && opt.bind) zap.emplace(context, std::move(allowed));
    const ZapHandler* refusals = zap ? &*zap : nullptr;
    // Keys that do not fit are otherwise only a silence.
    std::optional<HandshakeWatch> watch;
    if (!opt.key_file.empty()) watch.emplace(socket, !opt.bind);
    if (!open_endpoint(socket, opt)) return 1;

    if (opt.mode == "send") {
        Sender(opt, socket, buffers, g_flags, refusals).run();
    } else {
        Receiver(opt, socket, g_flags, refusals).run();
    }
    stop_checksum_threads();
    return 0;
}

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
    if (opt.mode == "keygen") return keygen(opt);
    return run_link(opt);
}
