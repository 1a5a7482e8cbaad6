#include "receiver.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <zelk_core/clock.hpp>
#include <zelk_core/directory.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/open_error.hpp>

namespace zelk::bridge {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kHelloNs = 200'000'000;  // receiver without a layout asks again
// The receiver frees the entries of its region's consumers silent for this
// long (a consumer that reads or waits stamps its entry at least every 20 ms),
// looking every kReapEveryNs.
constexpr uint64_t kReapAfterNs = 3'000'000'000;
constexpr uint64_t kReapEveryNs = 250'000'000;

// The frame stream records of a payload, as a reader's walk finds them.
uint64_t frame_records(const std::byte* payload, uint32_t bytes) {
    uint64_t n = 0;
    walk_frame_records(payload, bytes, [&](const FrameRecord&) {
        ++n;
        return true;
    });
    return n;
}

}  // namespace

void Receiver::run() {
    Stats stats;
    stats.zap = zap_;
    while (!flags_.stop()) {
        wait_readable(socket_, 2ms);
        zmq::message_t latest;  // the newest frame of those that arrived
        zmq::message_t msg;
        bool heard = false;
        for (int i = 0; i < kDrainBatch && try_recv(socket_, msg); ++i) {
            heard = true;
            switch (message_kind(msg.data(), msg.size())) {
                case kKindLayout: apply_layout(msg.data<char>(), msg.size(), stats); break;
                case kKindFrame: latest.swap(msg); break;
                case kKindOrigin: note_origin(msg); break;
                default: break;  // nothing a sender sends
            }
        }
        // Whatever the sender sends shows the link up: a word about the
        // origin may wait behind frames in a full queue.
        if (heard && origin_heard_ns_ != 0) origin_heard_ns_ = steady_now_ns();
        if (latest.size() != 0) publish(latest, stats);
        forward_control(stats);
        // A region let go (its object was cut short under it) is made
        // again from the layout, which the hello asks for.
        if (!server_.is_mapped()) key_ = 0;
        const uint64_t now = steady_now_ns();
        tend_region(now, stats);
        if (opt_.stats && now >= stats.next_print_ns) stats.print("recv", now);
    }
    if (opt_.stats) stats.print("recv", steady_now_ns());
}

void Receiver::tend_region(uint64_t now, Stats& stats) {
    // A sender that has spoken and then falls silent has lost the link, or
    // died: the origin can no longer be reached, which consumers here take
    // for a publisher gone.
    if (origin_heard_ns_ != 0 && origin_alive_ && now - origin_heard_ns_ > kOriginLostNs) {
        origin_alive_ = false;
        server_.report_origin(RelayedOrigin::not_alive);
    }
    if (server_.is_mapped() && now >= next_reap_ns_) {
        next_reap_ns_ = now + kReapEveryNs;
        server_.reap_stale_readers(now, kReapAfterNs);
    }
    if (now < next_hello_ns_) return;
    // A layout whose region could not be created is tried again here, not
    // offered again by the sender: it succeeds once the name is free.
    if (!retry_layout_.empty()) {
        next_hello_ns_ = now + kHelloNs;
        const std::string layout = retry_layout_;
        apply_layout(layout.data(), layout.size(), stats);
    }
    if (refusal_.layout_key != 0) {
        // Told again only when frames of that layout still come.
        if (!refusal_due_) return;
        next_hello_ns_ = now + kHelloNs;
        zmq::message_t msg(&refusal_, sizeof refusal_);
        if (try_send(socket_, msg)) refusal_due_ = false;
        return;
    }
    if (now < next_hello_ns_) return;
    if (key_ == 0 || ask_layout_) {
        next_hello_ns_ = now + kHelloNs;
        HelloHead head{kKindHello, kWireVersion, key_};
        zmq::message_t hello(&head, sizeof head);
        if (try_send(socket_, hello)) ask_layout_ = false;
    }
}

void Receiver::refuse(uint64_t key, uint32_t reason) {
    if (refusal_.layout_key != key || refusal_.reason != reason) {
        refusal_due_ = true;
        next_hello_ns_ = 0;  // at once, before more frames of it come
    }
    refusal_ = RefusalHead{kKindRefusal, kWireVersion, key, reason, 0};
    key_ = 0;
}

void Receiver::apply_layout(const char* data, size_t size, Stats& stats) {
    const auto head = read_head<LayoutHead>(data, size, kKindLayout);
    if (!head || size != sizeof(LayoutHead) + size_t{head->directory_bytes}) return;
    const std::string directory(data + sizeof(LayoutHead), head->directory_bytes);
    const uint64_t key = layout_key(head->caps, directory);
    if (key != head->layout_key) return;
    if (key == key_ && server_.is_mapped()) return;
    const bool retry = !retry_layout_.empty() && key == refusal_.layout_key;
    retry_layout_.clear();
    ServerConfig config;
    config.name = opt_.name;
    config.slots = head->caps.slots;
    config.reader_slots = head->caps.reader_slots;
    config.static_bytes_cap = head->caps.static_bytes_cap;
    config.frame_bytes_cap = head->caps.frame_bytes_cap;
    config.control_per_reader = head->caps.control_per_reader;
    if (!fits(config, head->directory_bytes, key, stats)) return refuse(key, kRefusedTooLarge);

    const std::vector<StreamDescriptor> streams =
        read_directory(reinterpret_cast<const std::byte*>(directory.data()), directory.size());
    // The directory must come out of the region exactly as it went in.
    if (write_directory(streams) != directory) return;
    const bool resumed = server_.resume(config, streams);
    if (!resumed && !server_.create(config, streams)) {
        // Told and counted once per layout offered; tried again in place.
        if (!retry) {
            ++stats.not_created;
            std::fprintf(stderr, "zelk-bridge: cannot create region %s: %s\n", opt_.name.c_str(),
                         describe_open_error(server_.last_error(), server_.object_name()).c_str());
        }
        retry_layout_.assign(data, size);
        return refuse(key, kRefusedNotCreated);
    }
    std::fprintf(stderr, "zelk-bridge: %s region %s (%zu streams, frames up to %u bytes)\n",
                 resumed ? "resumed" : "created", opt_.name.c_str(), streams.size(),
                 config.frame_bytes_cap);
    key_ = key;
    // After a refusal the sender sends nothing until it hears from here.
    ask_layout_ = refusal_.layout_key != 0;
    next_hello_ns_ = 0;
    refusal_ = {};
    last_frame_id_ = 0;
    published_any_ = false;
    server_.report_origin(origin_state());  // a resumed header may hold an older word
}

void Receiver::note_origin(const zmq::message_t& msg) {
    const auto head = read_head<OriginHead>(msg.data(), msg.size(), kKindOrigin);
    if (!head || msg.size() != sizeof(OriginHead)) return;
    origin_heard_ns_ = steady_now_ns();
    origin_alive_ = head->alive == 1;
    if (server_.is_mapped()) server_.report_origin(origin_state());
}

RelayedOrigin Receiver::origin_state() const {
    if (origin_heard_ns_ == 0) return RelayedOrigin::none;  // a sender that never says
    return origin_alive_ ? RelayedOrigin::alive : RelayedOrigin::not_alive;
}

bool Receiver::fits(const ServerConfig& config, uint32_t directory_bytes, uint64_t key,
                    Stats& stats) {
    const std::optional<Layout> size = layout_for(config, directory_bytes);
    if (!size || size->total <= opt_.max_region_bytes) return true;
    // Counted and told once per layout: the sender may offer it again before
    // the refusal reaches it (its answer to a hello already on the way).
    if (key != too_large_key_) {
        ++stats.too_large;
        std::fprintf(stderr,
                     "zelk-bridge: refused a layout of %" PRIu64
                     " bytes for %s: larger than --max-region-bytes=%" PRIu64 "\n",
                     size->total, opt_.name.c_str(), opt_.max_region_bytes);
    }
    too_large_key_ = key;
    return false;
}

bool Receiver::wanted(const FrameHead& head, Stats& stats) {
    // The sender sends its newest frame again to a receiver that asks for
    // the layout; one already published here is not published twice.
    if (head.frame_id == last_frame_id_ && head.session_tag == last_session_tag_ &&
        head.layout_key == key_ && published_any_) {
        return false;
    }
    last_session_tag_ = head.session_tag;
    if (last_frame_id_ != 0 && head.frame_id > last_frame_id_ + 1) {
        stats.dropped += head.frame_id - last_frame_id_ - 1;
    }
    last_frame_id_ = head.frame_id;  // a re-created origin starts again from 1
    if (head.layout_key != key_ || !server_.is_mapped()) {
        ++stats.dropped;  // of a layout this side does not have (yet), or refused
        if (head.layout_key == refusal_.layout_key) {
            refusal_due_ = true;  // the refusal did not reach the sender
        } else {
            ask_layout_ = true;
        }
        return false;
    }
    return true;
}

void Receiver::publish(const zmq::message_t& msg, Stats& stats) {
    const auto head = read_head<FrameHead>(msg.data(), msg.size(), kKindFrame);
    if (!head || msg.size() != sizeof(FrameHead) + size_t{head->payload_bytes}) return;
    if (!wanted(*head, stats)) return;
    const std::byte* payload = msg.data<std::byte>() + sizeof(FrameHead);
    // The checksum covers the payload, not the head: a record count that
    // the payload does not bear out is not passed on to consumers.
    if (frame_records(payload, head->payload_bytes) != head->tlv_count) {
        ++stats.failed;
        return;
    }
    // Checked as it is copied into the region (one pass), published only
    // when it agrees with the origin slot's checksum.
    const PayloadPublish r = server_.relay_payload(payload, head->payload_bytes, head->tlv_count,
                                                   head->sim_time, head->checksum);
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

void Receiver::forward_control(Stats& stats) {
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

}  // namespace zelk::bridge
