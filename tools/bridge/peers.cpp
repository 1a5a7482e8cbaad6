// The peers of a link with keys: the ZAP handler that lets in only the
// listed keys, and the watch that tells why a handshake failed.
#include <string.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "keys.hpp"

namespace zelk::bridge {

ZapHandler::ZapHandler(zmq::context_t& context, std::vector<CurveKey> allowed)
    : socket_(context, zmq::socket_type::rep), allowed_(std::move(allowed)) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("inproc://zeromq.zap.01");
    thread_ = std::thread([this] { run(); });
}

ZapHandler::~ZapHandler() {
    // Relaxed: the join below orders everything the thread did.
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
    for (CurveKey& k : allowed_) ::explicit_bzero(k.data(), k.size());
}

namespace {

// A request is: version, request id, domain, address, routing id, mechanism,
// then the credentials (for CURVE, the client's 32-byte public key).
bool request_allowed(const std::vector<zmq::message_t>& parts,
                     const std::vector<CurveKey>& allowed) {
    if (parts.size() != 7 || parts[0].to_string_view() != "1.0" ||
        parts[2].to_string_view() != kZapDomain || parts[5].to_string_view() != "CURVE" ||
        parts[6].size() != sizeof(CurveKey)) {
        return false;
    }
    bool found = false;
    for (const CurveKey& k : allowed) {
        found = found || std::memcmp(k.data(), parts[6].data(), k.size()) == 0;
    }
    return found;
}

// The reply: version, request id, status code, status text, user id, metadata.
void reply(zmq::socket_t& socket, const std::string& request_id, bool accepted) {
    socket.send(zmq::buffer(std::string_view("1.0")), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(request_id), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view(accepted ? "200" : "400")), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view(accepted ? "OK" : "key not allowed")),
                zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view("")), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view("")), zmq::send_flags::none);
}

}  // namespace

void ZapHandler::run() {
    auto last_told = std::chrono::steady_clock::time_point{};
    while (!stop_.load(std::memory_order_relaxed)) {  // relaxed: a flag polled, nothing it guards
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        try {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) continue;
            std::vector<zmq::message_t> parts;  // a request has 7; more are read and left out
            for (bool more = true; more;) {
                zmq::message_t part;
                if (!socket_.recv(part)) return;
                more = part.more();
                if (parts.size() < 8) parts.push_back(std::move(part));
            }
            const bool accepted = request_allowed(parts, allowed_);
            if (!accepted) {
                refused_.fetch_add(1, std::memory_order_relaxed);  // a counter
                const auto now = std::chrono::steady_clock::now();
                if (now - last_told >= std::chrono::seconds(10)) {
                    last_told = now;
                    const std::string address =
                        parts.size() > 3 ? parts[3].to_string() : std::string("?");
                    std::fprintf(stderr,
                                 "zelk-bridge: refused a peer at %s: its key is not in "
                                 "--peer-key (told at most every 10 s)\n",
                                 address.c_str());
                }
            }
            reply(socket_, parts.size() > 1 ? parts[1].to_string() : "", accepted);
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) return;
            // EINTR from a signal: look at the flag and go on.
        }
    }
}

HandshakeWatch::HandshakeWatch(zmq::socket_t& socket, bool with_refusals)
    : with_refusals_(with_refusals) {
    init(socket, "inproc://zelk-bridge-handshakes",
         ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
             ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed)) {  // relaxed: a flag polled
            try {
                check_event(100);
            } catch (const zmq::error_t& e) {
                if (e.num() == ETERM) return;  // EINTR from a signal: go on
            }
        }
    });
}

HandshakeWatch::~HandshakeWatch() {
    // Relaxed: the join below orders everything the thread did.
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
}

void HandshakeWatch::tell(const char* address, const char* why) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_told_ < std::chrono::seconds(10)) return;
    last_told_ = now;
    std::fprintf(stderr, "zelk-bridge: handshake with %s failed: %s (told at most every 10 s)\n",
                 address, why);
}

void HandshakeWatch::on_event_handshake_failed_no_detail(const zmq_event_t&, const char* address) {
    tell(address,
         "the keys do not fit: the connecting side's --peer-key must be the binding side's "
         "bridge.pub");
}

void HandshakeWatch::on_event_handshake_failed_protocol(const zmq_event_t&, const char* address) {
    tell(address,
         "the peer's handshake does not fit: it expects another key of this side, has no keys, "
         "or speaks another protocol");
}

void HandshakeWatch::on_event_handshake_failed_auth(const zmq_event_t&, const char* address) {
    if (with_refusals_) tell(address, "refused: this side's key is not in the peer's --peer-key");
}

}  // namespace zelk::bridge
