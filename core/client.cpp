#include "client.hpp"

#include <atomic>

#include "atomic.hpp"
#include "clock.hpp"
#include "control_ring.hpp"
#include "frame_format.hpp"
#include "process.hpp"
#include "reader_table.hpp"

namespace zelk {

namespace {
// Numbers the Clients of this process, for their ring writer keys.
std::atomic<uint32_t> next_writer_number{1};
}  // namespace

Client::Client() {
    // Relaxed: only uniqueness matters.  0 is skipped so that no key is 0.
    do {
        writer_number_ = next_writer_number.fetch_add(1, std::memory_order_relaxed);
    } while (writer_number_ == 0);
}

void Client::detach() {
    release_reader_slot();
    // Views handed out may keep the memory mapped for a long time; they need
    // no descriptor, so none stays open on their account.
    if (mapping_) mapping_->close_descriptor();
    mapping_.reset();
}

bool Client::intact() {
    if (!mapping_ || !mapping_->damaged()) return true;
    detach();
    directory_loaded_ = false;
    return false;
}

bool Client::open(std::string_view name) {
    detach();
    auto mapping = std::make_shared<ShmMapping>();
    if (!attach_region(name, *mapping)) return false;
    mapping_ = std::move(mapping);
    claim_reader_slot_in_place();
    load_directory_in_place();
    return intact();
}

void Client::close() {
    detach();
    directory_loaded_ = false;
}

bool Client::header_is_valid() const {
    const RegionHeader* h = header();
    return h != nullptr && header_identity_ok(*h) && header_layout_ok(*h);
}

bool Client::claim_reader_slot() {
    const bool claimed = claim_reader_slot_in_place();
    return intact() && claimed;
}

bool Client::claim_reader_slot_in_place() {
    RegionHeader* h = header();
    if (h == nullptr) return false;
    bool claimed = false;
    for_each_entry(view(), *h, load_relaxed(h->readers_offset), [&](uint32_t i, ReaderEntry& e) {
        if (!try_take_entry(e)) return true;
        uint64_t id = make_identifier(steady_now_ns());
        if (id == 0) id = 1;  // 0 marks a free entry
        if (!complete_claim(*h, e, id, steady_now_ns())) return true;
        reader_slot_ = static_cast<int32_t>(i);
        reader_id_ = id;
        claim_pid_ = current_pid();
        claimed = true;
        return false;
    });
    return claimed;
}

ReaderEntry* Client::own_entry() {
    RegionHeader* h = header();
    if (h == nullptr || reader_slot_ < 0) return nullptr;
    ReaderEntry* e = reader_entry_at(view(), load_relaxed(h->readers_offset),
                                     load_relaxed(h->reader_stride), uint32_t(reader_slot_));
    // A Client inherited through fork() holds its parent's entry: the child
    // forgets it without writing, and claims its own when it needs one.
    if (e != nullptr && claim_pid_ == current_pid() && entry_held_by(*e, reader_id_)) return e;
    reader_slot_ = -1;
    reader_id_ = 0;
    return nullptr;
}

ReaderEntry* Client::entry_for_write() {
    if (reader_slot_ < 0) return nullptr;
    if (ReaderEntry* e = own_entry()) return e;
    return claim_reader_slot_in_place() ? own_entry() : nullptr;
}

void Client::release_reader_slot() {
    RegionHeader* h = header();
    if (ReaderEntry* e = own_entry()) release_entry(*h, *e, reader_id_);
    reader_slot_ = -1;
    reader_id_ = 0;
}

bool Client::load_directory() {
    const bool loaded = load_directory_in_place();
    return intact() && loaded;
}

bool Client::load_directory_in_place() {
    directory_loaded_ = false;
    if (!header_is_valid()) return false;
    const RegionHeader& h = *header();
    const uint32_t gen = load_relaxed(h.static_gen);
    const uint32_t offset = load_relaxed(h.static_offset);
    const uint32_t size = load_relaxed(h.static_size);
    const std::byte* area = view().span(offset, size);
    if (area == nullptr) return false;
    directory_.session_id = load_relaxed(h.session_id);
    directory_.static_hash = load_relaxed(h.static_hash);
    directory_.static_gen = gen;
    directory_.static_size = size;
    directory_.streams = read_directory(area, size);
    ++directory_version_;
    // Acquire: the directory bytes above were read before the generation is
    // read again, so a change during the copy is seen.
    std::atomic_thread_fence(std::memory_order_acquire);
    directory_loaded_ = load_relaxed(h.static_gen) == gen;
    return directory_loaded_;
}

const std::vector<StreamDescriptor>& Client::streams() {
    if (!directory_loaded_) load_directory();
    return directory_.streams;
}

bool Client::read_latest_frame(FrameView& frame) {
    const bool read = read_latest_frame_in_place(frame);
    if (intact() && read) return true;
    frame.streams.clear();
    return false;
}

bool Client::read_latest_frame_in_place(FrameView& frame) {
    frame.streams.clear();
    if (!header_is_valid()) return false;
    const RegionView region = view();
    RegionHeader& h = *header();
    const uint32_t slots = load_relaxed(h.slots);
    // Acquire: the slot was stamped before last_frame_number named it.
    const uint32_t number = load_acquire(h.last_frame_number);
    uint32_t index;
    if (!reader_slot_choice(number, slots, index)) return false;

    const uint64_t offset =
        slot_offset(load_relaxed(h.frames_offset), load_relaxed(h.slot_stride), index);
    std::byte* slot_bytes = region.span(offset, kSlotHeaderBytes, 8);
    if (slot_bytes == nullptr) return false;
    auto& slot = *reinterpret_cast<FrameSlotHeader*>(slot_bytes);
    // Acquire: the frame_id is read before the rest of the slot header, and
    // the stores of the publication that stored it are visible.  0 means a
    // republication is rewriting the header.
    const uint64_t frame_id = load_acquire(slot.frame_id);
    if (frame_id == 0) return false;
    const uint32_t payload_bytes = load_relaxed(slot.payload_bytes);
    if (payload_bytes == 0 || payload_bytes > load_relaxed(h.frame_bytes_cap)) return false;
    const std::byte* payload = region.span(offset + kSlotHeaderBytes, payload_bytes);
    if (payload == nullptr) return false;
    if (load_relaxed(slot.session_id) != load_relaxed(h.session_id)) return false;

    const uint32_t sum = frame_checksum(payload, payload_bytes);
    const uint32_t checksum = load_relaxed(slot.checksum);
    if (ReaderEntry* e = entry_for_write()) {
        store_relaxed(e->last_frame_seen, frame_id);
        store_relaxed(e->heartbeat, steady_now_ns());
    }
    if (sum != checksum) return false;

    walk_frame_records(payload, payload_bytes, [&](const FrameRecord& r) {
        frame.streams.push_back(
            StreamView{r.stream_id, payload + r.data_offset, r.data_bytes, r.elem_count});
        return true;
    });
    frame.frame_id = frame_id;
    frame.sim_time = load_relaxed(slot.sim_time);
    frame.payload_bytes = payload_bytes;
    frame.tlv_count = load_relaxed(slot.tlv_count);

    // The checksum proved the payload whole only at the moment it was
    // compared.  If the publisher has since begun a frame in this slot, the
    // records walked above may already belong to another frame; if it has
    // published the slot again, the header read above may mix two
    // publications (a republication stores frame_id 0 before it rewrites
    // the header, and a new frame_id after).  Either way: no frame rather
    // than a mixed one.  The acquire fence keeps every read above before the
    // counter and the frame_id are read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_relaxed(h.frame_counter) - number >= slots || load_relaxed(slot.frame_id) != frame_id ||
        load_relaxed(slot.payload_bytes) != payload_bytes) {
        frame.streams.clear();
        return false;
    }
    return true;
}

bool Client::send_control(uint32_t type, const void* data, size_t size) {
    const bool sent = send_control_in_place(type, data, size);
    return intact() && sent;
}

bool Client::send_control_in_place(uint32_t type, const void* data, size_t size) {
    RegionHeader* h = header();
    if (h == nullptr || load_relaxed(h->control_per_reader) == 0) return false;
    if (reader_slot_ < 0 && !claim_reader_slot_in_place()) return false;
    ReaderEntry* e = entry_for_write();
    if (e == nullptr) return false;
    store_relaxed(e->heartbeat, steady_now_ns());
    const ControlRing ring =
        control_ring_at(view(), load_relaxed(h->control_offset), load_relaxed(h->control_stride),
                        load_relaxed(h->control_per_reader), uint32_t(reader_slot_));
    // One writer per ring: the entry's holder can change under a writer that
    // was reaped and still runs, so the ring is written under its lock, and
    // only while this client still holds the entry.  A writer that was reaped
    // after this test finishes its record before the next holder can write.
    const uint64_t key = (uint64_t{current_pid()} << 32) | writer_number_;
    if (!lock_ring(*e, key)) return false;
    const bool sent = entry_held_by(*e, reader_id_) && ring_write(ring, type, data, size);
    unlock_ring(*e, key);
    return sent;
}

std::optional<HeaderReport> Client::header_info() {
    const RegionHeader* h = header();
    if (h == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*h);
    if (!intact()) return std::nullopt;
    return report;
}

}  // namespace zelk
