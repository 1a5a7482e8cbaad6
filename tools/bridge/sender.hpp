// The sending side of zelk-bridge: a consumer of the origin region that
// sends the region's layout and its newest frames, and puts the control
// messages coming back into the region through its own reader entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zelk_core/client.hpp>
#include <zmq.hpp>

#include "link.hpp"
#include "options.hpp"
#include "stats.hpp"

namespace zelk::bridge {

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
    Sender(const Options& opt, zmq::socket_t& socket, SendBuffers& buffers, const StopFlags& flags,
           const ZapHandler* zap)
        : opt_(opt), socket_(socket), buffers_(buffers), flags_(flags), zap_(zap) {}

    // Until the stop flags say stop.
    void run();

private:
    // Attaches when it is time to try again; keeps the entry alive and
    // lets the origin go when it was created anew.  False when the turn
    // should start over.
    bool tend_origin(uint64_t now, uint64_t& next_attach_ns, bool& told_missing);
    bool attach();
    // Tells the receiver whether a live publisher holds the origin.
    void tell_origin();
    // Stamps the bridge's reader entry while no frames come, so that the
    // origin publisher does not take it for a consumer gone silent.
    void keep_alive();
    // Hello: the receiver wants the layout.  Refusal: it cannot use the layout
    // sent.  Control: into the origin region.
    void take_messages(Stats& stats);
    // Reads the newest frame when there is one newer than the last one read,
    // then tries to send it.  A frame that cannot go yet (the queue is full,
    // or no receiver is there) stays pending until it goes or a newer frame
    // replaces it, so that the receiver always ends up with the newest one,
    // even when the publisher then pauses.  False when nothing could be done.
    bool send_latest(Stats& stats);
    // Copies the newest frame into `pending_`; false when there was none to copy.
    bool read_newest(uint32_t number, Stats& stats);
    // The newest frame copied into `msg` (room for its head first), as the
    // message that goes out.
    void make_pending(zmq::message_t& msg, const FrameCopy& meta, uint64_t since, Stats& stats);
    // The receiver cannot use the layout: no frame goes out until it says
    // hello again or the layout changes.  Counted, and told once.
    void refused(uint32_t reason, Stats& stats);
    // Sends the layout and then the newest frame again, as for a receiver
    // that has just come: it needs both, even when the publisher is paused.
    void start_over();

    const Options& opt_;
    zmq::socket_t& socket_;
    SendBuffers& buffers_;
    const StopFlags& flags_;
    const ZapHandler* zap_;
    Client client_;
    CreationParams origin_;  // of the creation whose layout is sent
    uint64_t key_ = 0;
    std::string layout_msg_;
    bool layout_pending_ = false;
    bool refused_ = false;  // the receiver refused the layout sent
    uint64_t next_check_ns_ = 0;
    uint64_t next_origin_ns_ = 0;
    uint64_t last_frame_id_ = 0;
    uint32_t seen_number_ = 0;
    uint64_t sent_count_ = 0;
    zmq::message_t pending_;  // the newest frame read and not yet sent; empty when none
    uint32_t pending_bytes_ = 0;
    uint64_t pending_since_ = 0;
};

}  // namespace zelk::bridge
