#include "sender.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <zelk_core/clock.hpp>
#include <zelk_core/directory.hpp>
#include <zelk_core/inspector.hpp>
#include <zelk_core/open_error.hpp>

#include "wire.hpp"

namespace zelk::bridge {

using namespace std::chrono_literals;

namespace {

constexpr auto kFrameWaitSlice = 2ms;         // how long one wait for a frame lasts
constexpr uint64_t kRecheckNs = 100'000'000;  // origin re-created? every 100 ms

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

// Why the region cannot be attached, in the words every tool uses.
std::string why_not_open(const std::string& name) {
    Inspector probe;
    if (probe.open(name)) return "region " + name + " has no valid directory yet";
    std::string object;
    shm_object_name(name, object);
    return describe_open_error(probe.last_open(), object);
}

}  // namespace

void Sender::run() {
    Stats stats;
    stats.zap = zap_;
    uint64_t next_attach_ns = 0;
    bool told_missing = false;
    while (!flags_.stop()) {
        if (!tend_origin(steady_now_ns(), next_attach_ns, told_missing)) continue;
        take_messages(stats);
        if (layout_pending_ && client_.is_open()) {
            zmq::message_t msg(layout_msg_.data(), layout_msg_.size());
            if (try_send(socket_, msg)) layout_pending_ = false;
        }
        if (!client_.is_open() || layout_pending_ || refused_) {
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

bool Sender::tend_origin(uint64_t now, uint64_t& next_attach_ns, bool& told_missing) {
    if (!client_.is_open() && now >= next_attach_ns) {
        next_attach_ns = now + kRecheckNs;
        if (attach()) {
            std::fprintf(stderr, "zelk-bridge: sending %s (%zu streams)\n", opt_.name.c_str(),
                         client_.directory().streams.size());
            told_missing = false;
        } else if (!told_missing) {
            std::fprintf(stderr, "zelk-bridge: %s; waiting for it\n",
                         why_not_open(opt_.name).c_str());
            told_missing = true;
        }
    }
    if (now >= next_origin_ns_) {
        next_origin_ns_ = now + kOriginEveryNs;
        tell_origin();
    }
    if (client_.is_open() && now >= next_check_ns_) {
        next_check_ns_ = now + kRecheckNs;
        keep_alive();
        if (client_.region_changed(origin_)) {
            std::fprintf(stderr, "zelk-bridge: %s was re-created\n", opt_.name.c_str());
            client_.close();
            next_attach_ns = 0;
            return false;
        }
    }
    return true;
}

bool Sender::attach() {
    if (!client_.open(opt_.name)) return false;
    std::optional<CreationParams> params;
    // The layout sent is the directory's own creation: one that began after
    // the directory was loaded is attached to again at the next try.
    if (!client_.load_directory() || !(params = client_.creation_params()) ||
        params->session_id != client_.directory().session_id ||
        params->static_gen != client_.directory().static_gen) {
        client_.close();
        return false;
    }
    origin_ = *params;
    const Capacities caps{origin_.slots, origin_.reader_slots, origin_.static_bytes_cap,
                          origin_.frame_bytes_cap, origin_.control_per_reader};
    const std::string directory = write_directory(client_.directory().streams);
    key_ = layout_key(caps, directory);
    LayoutHead head{kKindLayout, kWireVersion, key_, caps, static_cast<uint32_t>(directory.size())};
    layout_msg_.assign(reinterpret_cast<const char*>(&head), sizeof head);
    layout_msg_ += directory;
    start_over();
    return true;
}

void Sender::tell_origin() {
    // publisher_alive() is the origin region's own answer, so a chain of
    // bridges carries the first origin's liveness to its far end.
    const OriginHead head{kKindOrigin, kWireVersion,
                          client_.is_open() && client_.publisher_alive() ? 1u : 0u, 0};
    zmq::message_t msg(&head, sizeof head);
    try_send(socket_, msg);  // dropped when nobody is there: the next one goes
}

void Sender::keep_alive() { client_.stamp_heartbeat(); }

void Sender::take_messages(Stats& stats) {
    zmq::message_t msg;
    for (int i = 0; i < 256 && try_recv(socket_, msg); ++i) {
        if (auto hello = read_head<HelloHead>(msg.data(), msg.size(), kKindHello);
            hello && msg.size() == sizeof(HelloHead)) {
            // After a refusal, a hello says that the receiver can take frames
            // again: the newest one goes out, which it did not keep before.
            if (refused_ || hello->layout_key != key_) start_over();
        } else if (auto r = read_head<RefusalHead>(msg.data(), msg.size(), kKindRefusal);
                   r && msg.size() == sizeof(RefusalHead)) {
            if (r->layout_key == key_) refused(r->reason, stats);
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

bool Sender::send_latest(Stats& stats) {
    if (!client_.is_open()) return false;
    const uint32_t number = client_.latest_frame_number();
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

bool Sender::read_newest(uint32_t number, Stats& stats) {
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
    if (meta.session_id != origin_.session_id) {
        // Published by a new creation, which may have another layout:
        // nothing of it goes out before the new layout.
        next_check_ns_ = 0;
        return false;
    }
    if (last_frame_id_ != 0 && meta.frame_id > last_frame_id_ + 1) {
        stats.dropped += meta.frame_id - last_frame_id_ - 1;  // published while we were busy
    }
    last_frame_id_ = meta.frame_id;
    make_pending(msg, meta, start, stats);
    return true;
}

void Sender::make_pending(zmq::message_t& msg, const FrameCopy& meta, uint64_t since,
                          Stats& stats) {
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
    pending_since_ = since;
}

void Sender::refused(uint32_t reason, Stats& stats) {
    ++stats.refused_by_peer;
    pending_.rebuild(size_t{0});
    if (refused_) return;
    refused_ = true;
    std::fprintf(stderr,
                 "zelk-bridge: the receiver refused the layout of %s (%s); no frame goes out "
                 "until the layout or the receiver changes\n",
                 opt_.name.c_str(),
                 reason == kRefusedTooLarge ? "larger than its --max-region-bytes"
                                            : "it cannot create its region");
}

void Sender::start_over() {
    refused_ = false;
    layout_pending_ = true;
    pending_.rebuild(size_t{0});
    last_frame_id_ = 0;
    seen_number_ = 0;
}

}  // namespace zelk::bridge
