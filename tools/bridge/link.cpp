#include "link.hpp"

#include <cstdio>
#include <zelk_core/region_format.hpp>

#include "wire.hpp"

namespace zelk::bridge {

namespace {

// Waits up to `timeout` for the socket to become ready for `events`.
void wait_for(zmq::socket_t& s, short events, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{s.handle(), 0, events, 0};
    try {
        zmq::poll(&item, 1, timeout);
    } catch (const zmq::error_t&) {
        // EINTR: the caller checks its stop flags.
    }
}

}  // namespace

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

void wait_readable(zmq::socket_t& s, std::chrono::milliseconds timeout) {
    wait_for(s, ZMQ_POLLIN, timeout);
}

void wait_writable(zmq::socket_t& s, std::chrono::milliseconds timeout) {
    wait_for(s, ZMQ_POLLOUT | ZMQ_POLLIN, timeout);
}

}  // namespace zelk::bridge
