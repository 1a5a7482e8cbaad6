// The receiving side of zelk-bridge: publishes what arrives into a local
// region of the sender's layout, and sends its consumers' control messages
// back.
#pragma once

#include <cstdint>
#include <zelk_core/server.hpp>
#include <zmq.hpp>

#include "link.hpp"
#include "options.hpp"
#include "stats.hpp"
#include "wire.hpp"

namespace zelk::bridge {

class Receiver {
public:
    Receiver(const Options& opt, zmq::socket_t& socket, const StopFlags& flags,
             const ZapHandler* zap)
        : opt_(opt), socket_(socket), flags_(flags), zap_(zap) {}

    // Until the stop flags say stop.
    void run();

private:
    // Reaps silent local consumers; when it is time, tries a refused
    // layout's creation again, and asks for the layout or tells the sender
    // of a refusal.
    void tend_region(uint64_t now, Stats& stats);
    // Creates the local region for a layout message, unless it is the
    // current one.  A region left by an earlier receiver with the same
    // layout is taken over as it stands, so that its consumers keep their
    // entries.
    void apply_layout(const char* data, size_t size, Stats& stats);
    // The layout `key` cannot be used here: the sender is told (instead of
    // hellos, which would make it send the layout and a frame again).
    void refuse(uint64_t key, uint32_t reason);
    // Whether the region of `config` stays under --max-region-bytes (the
    // peer decides the capacities); counts and tells a refusal.
    bool fits(const ServerConfig& config, uint32_t directory_bytes, uint64_t key, Stats& stats);
    void publish(const zmq::message_t& msg, Stats& stats);
    // Whether the frame of `head` is to be published: of the current layout,
    // not published already.  Counts the frames skipped on the way.
    bool wanted(const FrameHead& head, Stats& stats);
    // What the sender says of the origin's publisher, into the region.
    void note_origin(const zmq::message_t& msg);
    RelayedOrigin origin_state() const;
    // The local consumers' control messages, to the sender.
    void forward_control(Stats& stats);

    const Options& opt_;
    zmq::socket_t& socket_;
    const StopFlags& flags_;
    const ZapHandler* zap_;
    Server server_;
    uint64_t key_ = 0;
    uint64_t too_large_key_ = 0;  // the last layout refused for its size
    RefusalHead refusal_{};       // of the layout offered last, when refused; key 0: none
    bool refusal_due_ = false;    // the sender is still to be told
    std::string retry_layout_;    // the layout message whose region could not be created
    bool ask_layout_ = false;
    uint64_t next_hello_ns_ = 0;
    uint64_t next_reap_ns_ = 0;
    uint64_t last_frame_id_ = 0;
    uint32_t last_session_tag_ = 0;
    bool published_any_ = false;  // of the current layout
    // When the sender last said whether the origin lives (0: a sender that
    // never says, whose region shows this receiver's own liveness), and what.
    uint64_t origin_heard_ns_ = 0;
    bool origin_alive_ = false;
};

}  // namespace zelk::bridge
