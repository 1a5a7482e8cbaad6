// One mapping of a POSIX shared-memory object and its descriptor.  The
// mapping is released (unmapped, descriptor closed) by unmap() and by the
// destructor; every role holds its region through one of these.  The
// descriptor is needed only while a role is attached; a mapping kept alive
// past that by views handed out drops it (close_descriptor()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fault_guard.hpp"
#include "open_error.hpp"
#include "region_format.hpp"

namespace zelk {

// The object name for a region name: a leading "/" is added when missing
// (the empty name becomes "/").  Nothing when the name holds a zero byte,
// which the system call would silently cut into another name.
bool shm_object_name(std::string_view name, std::string& out);
// The object name to show for a region name: shm_object_name's, or for a
// name holding a zero byte, "/", the part before that byte, then "\0...".
std::string display_object_name(std::string_view name);

// Opens the shared-memory object `object_name` with shm_open(`flags`,
// `mode`), always non-blocking and close-on-exec, and keeps the descriptor
// only when it leads to a regular file: anything else put under the name (a
// FIFO, whose open would sleep until a writer came) gives -1 with errno
// ENXIO.  Every open of a region by name goes through here.
int open_shm_object(const std::string& object_name, int flags, unsigned mode = 0);

class ShmMapping;

// Opens the existing region `name` read-write and maps all of it: the
// object must hold a header of this format, and at least the size that
// header declares, before anything past the header is mapped, so that no
// access can touch a page past the object's end.  On failure `mapping` is
// left empty.
Failure attach_region(std::string_view name, ShmMapping& mapping);

class ShmMapping {
public:
    ShmMapping() = default;
    ~ShmMapping() { unmap(); }
    ShmMapping(const ShmMapping&) = delete;
    ShmMapping& operator=(const ShmMapping&) = delete;
    ShmMapping(ShmMapping&& other) noexcept;
    ShmMapping& operator=(ShmMapping&& other) noexcept;

    std::byte* base() const { return base_; }
    uint64_t size() const { return size_; }
    RegionView view() const { return RegionView{base_, size_}; }
    bool mapped() const { return base_ != nullptr; }
    // The object's descriptor while one is open, else -1.
    int fd() const { return fd_; }
    // Whether an access faulted because the object shrank under the mapping
    // (fault_guard.hpp): the bytes from the fault on are private zeros now,
    // and whatever was read or written through the mapping since is void.
    bool damaged() const { return fault_guard::damaged(guard_); }

    // Unmaps and closes the descriptor; harmless when nothing is held.
    void unmap();

    // Opens `object_name` read-write, creating it (owner read and write only)
    // when missing, never truncating, gives it at least `size` bytes and
    // reserves the memory behind them.  An existing object is refused unless
    // it belongs to this user, and is made owner-only.  A larger existing
    // object is not shrunk, so that processes still mapping its far end never
    // touch pages past its end; the bytes past `size` are handed back to the
    // system instead.  On refusal nothing is mapped, and an object this call
    // created is removed again.
    // `before_sizing`, when given, runs on the open descriptor before any
    // check or change; false from it refuses the creation, and the object is
    // then left as it is (another process may hold it).
    bool create_object(const std::string& object_name, uint64_t size,
                       const std::function<bool(int fd)>& before_sizing = {});
    // Opens an existing object read-write.
    bool open_object(const std::string& object_name);
    // The object's current size in bytes (fstat); 0 when unknown.
    uint64_t object_size() const;
    // Whether `object_name` still names the object held here (the same
    // device and inode), rather than one created anew under that name after
    // this one was removed.  False when the name is gone or nothing is held.
    bool names_this_object(const std::string& object_name) const;
    // Where the first hole of the object at or after `offset` begins: the
    // bytes before it were written or reserved, the hole was never touched
    // and reading it would make the system supply its pages.  The mapped
    // size when that cannot be told.
    uint64_t backed_until(uint64_t offset) const;
    // Maps `size` bytes of the open object, readable, writable and shared,
    // replacing any earlier mapping.
    bool map(uint64_t size);
    // Unmaps but keeps the descriptor.
    void unmap_only();
    // Puts private zero-filled pages in place of the mapped ones and closes
    // the descriptor: addresses into the mapping stay valid, but what is
    // written there no longer reaches the object.
    void detach_from_object();
    // Maps the object again over the same addresses, privately, and closes
    // the descriptor: reads still see the object wherever nothing was
    // written through this mapping, but what is written there from now on
    // stays in this process (copy on write).
    void make_private();
    // Closes the descriptor but keeps the mapping, which needs none: for a
    // mapping that outlives its role only through views still held.
    void close_descriptor();

private:
    std::byte* base_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
    int guard_ = -1;  // the mapping's fault_guard entry
};

}  // namespace zelk
