// What the two halves of zelk-bridge say to each other: one ZeroMQ message
// per item, a fixed little-endian head followed by the item's bytes.
//
//   sender -> receiver   layout   head, then the directory bytes
//                        frame    head, then the payload as it stood in the slot
//                        origin   head only: whether a live publisher holds the
//                                 origin region, every kOriginEveryNs
//   receiver -> sender   hello    head only: "send the layout unless it is this one"
//                        control  head, then the message's data
//                        refusal  head only: "this layout cannot be used here"
//
// Every head starts with the u32 kind and the u32 wire version.  A message
// whose size is not exactly its head plus the byte count the head announces
// is dropped, as is any kind or version not listed here: a kind added later
// within version 1 (refusal, origin) is ignored by an older peer, and an
// older peer's silence about it leaves things as they were before it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <zelk_core/checksum.hpp>

namespace zelk::bridge {

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

inline constexpr uint32_t kWireVersion = 1;
inline constexpr uint32_t kKindLayout = 1, kKindFrame = 2, kKindHello = 3, kKindControl = 4,
                          kKindRefusal = 5, kKindOrigin = 6;
// How often the sender says whether the origin's publisher lives, and how
// long the receiver waits for a word before it takes the origin for lost.
inline constexpr uint64_t kOriginEveryNs = 100'000'000;
inline constexpr uint64_t kOriginLostNs = 1'000'000'000;

// The capacities a region is created with; with the directory bytes they make
// up a layout, named by its key.
struct Capacities {
    uint32_t slots;
    uint32_t reader_slots;
    uint32_t static_bytes_cap;
    uint32_t frame_bytes_cap;
    uint32_t control_per_reader;
    bool operator==(const Capacities&) const = default;
};

struct LayoutHead {
    uint32_t kind;
    uint32_t version;
    uint64_t layout_key;
    Capacities caps;
    uint32_t directory_bytes;
};
static_assert(sizeof(LayoutHead) == 40);
static_assert(offsetof(LayoutHead, layout_key) == 8);
static_assert(offsetof(LayoutHead, caps) == 16);
static_assert(offsetof(LayoutHead, directory_bytes) == 36);

struct FrameHead {
    uint32_t kind;
    uint32_t version;
    uint64_t layout_key;
    uint64_t frame_id;  // in the origin region
    double sim_time;
    uint64_t sent_ns;  // the sender's wall clock when it handed the frame over
    uint32_t payload_bytes;
    uint32_t tlv_count;
    uint32_t checksum;     // the origin slot's checksum of the payload
    uint32_t session_tag;  // low word of the origin's session_id: tells a frame sent again
};
static_assert(sizeof(FrameHead) == 56);
static_assert(offsetof(FrameHead, frame_id) == 16);
static_assert(offsetof(FrameHead, sim_time) == 24);
static_assert(offsetof(FrameHead, sent_ns) == 32);
static_assert(offsetof(FrameHead, payload_bytes) == 40);
static_assert(offsetof(FrameHead, checksum) == 48);

struct HelloHead {
    uint32_t kind;
    uint32_t version;
    uint64_t layout_key;  // the receiver's current layout; 0 when it has none
};
static_assert(sizeof(HelloHead) == 16);

// Sent by a receiver that cannot use a layout, in place of hellos: the
// sender then sends no frame of that layout until a hello comes (the receiver
// could create its region after all) or its own layout changes.  A sender
// that does not know the kind drops it and goes on as before.
struct RefusalHead {
    uint32_t kind;
    uint32_t version;
    uint64_t layout_key;  // the layout refused
    uint32_t reason;      // kRefusedTooLarge or kRefusedNotCreated
    uint32_t reserved;    // 0
};
static_assert(sizeof(RefusalHead) == 24);
inline constexpr uint32_t kRefusedTooLarge = 1;    // larger than --max-region-bytes
inline constexpr uint32_t kRefusedNotCreated = 2;  // its region could not be created

struct OriginHead {
    uint32_t kind;
    uint32_t version;
    uint32_t alive;  // 1 when a live publisher holds the origin region, else 0
    uint32_t reserved;
};
static_assert(sizeof(OriginHead) == 16);

struct ControlHead {
    uint32_t kind;
    uint32_t version;
    uint64_t reader_id;  // the sending consumer's entry in the receiving region
    uint32_t type;
    uint32_t data_bytes;
};
static_assert(sizeof(ControlHead) == 24);

// The key of a layout: the checksum of the capacities and the directory
// bytes.  Equal keys mean a region created from either would be the same.
inline uint64_t layout_key(const Capacities& caps, const std::string& directory) {
    const uint32_t words[] = {caps.slots, caps.reader_slots, caps.static_bytes_cap,
                              caps.frame_bytes_cap, caps.control_per_reader};
    uint64_t h = fnv1a64(words, sizeof words);
    h = fnv1a64(directory.data(), directory.size(), h);
    return h == 0 ? 1 : h;  // 0 means "no layout"
}

// The head of a received message of `size` bytes, when it is one of `kind`.
template <class Head>
std::optional<Head> read_head(const void* data, size_t size, uint32_t kind) {
    if (size < sizeof(Head)) return std::nullopt;
    Head head;
    std::memcpy(&head, data, sizeof head);
    if (head.kind != kind || head.version != kWireVersion) return std::nullopt;
    return head;
}

// The kind of a received message, 0 when it is too short to have one.
inline uint32_t message_kind(const void* data, size_t size) {
    uint32_t kind = 0;
    if (size >= 8) std::memcpy(&kind, data, sizeof kind);
    return kind;
}

}  // namespace zelk::bridge
