// The bridge's one DEALER socket: its queue bounds and options, its keys,
// its endpoint, and sends and receives that never block.
#pragma once

#include <signal.h>

#include <chrono>
#include <vector>
#include <zmq.hpp>

#include "keys.hpp"
#include "options.hpp"

namespace zelk::bridge {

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

// When the sending or receiving loop stops: set by the signal handler (a
// sig_atomic_t, the one kind of object a handler may write), read by the
// loops between two turns.
struct StopFlags {
    volatile sig_atomic_t signalled = 0;
    bool stop() const { return signalled != 0; }
};

// Queue bounds, heartbeats and the largest message, for the side that sends
// frames (`sender`) or receives them.
void configure(zmq::socket_t& s, bool sender);
// CURVE on the socket: the binding side is the CURVE server, whose ZAP
// handler accepts only the allowed keys; the connecting side knows the
// server's key.  False, with the reason printed, when a key file cannot be used.
bool set_keys(zmq::socket_t& s, const Options& opt, std::vector<CurveKey>& allowed);
// Binds or connects; false, with the reason printed, when it cannot.
bool open_endpoint(zmq::socket_t& s, const Options& opt);

// Sends without waiting; false when the queue is full or there is no peer.
bool try_send(zmq::socket_t& s, zmq::message_t& msg);
bool try_recv(zmq::socket_t& s, zmq::message_t& msg);
// Waits up to `timeout` for a message to arrive.
void wait_readable(zmq::socket_t& s, std::chrono::milliseconds timeout);
// Waits up to `timeout` for room in the send queue, or for a message.
void wait_writable(zmq::socket_t& s, std::chrono::milliseconds timeout);

}  // namespace zelk::bridge
