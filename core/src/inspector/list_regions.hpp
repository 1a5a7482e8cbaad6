// The regions of this format in /dev/shm, read from outside without mapping
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

struct ListedRegion {
    std::string name;  // as in /dev/shm, without the leading "/"
    uint64_t size = 0;
    size_t streams = 0;
    uint32_t readers_connected = 0;
    uint64_t frame_seq = 0;
    bool publisher_alive = false;
};

// Every region of this format in /dev/shm, by name.  Anything else there
// (directories, links, sockets, semaphores, objects of other programs,
// objects a role would not attach to, such as one shorter than its header
// declares) is skipped.  Each candidate is read with pread() rather than
// mapped, so that an object truncated by another process while it is read
// cannot fault the listing, and no read goes past what the object holds.
std::vector<ListedRegion> list_regions();

}  // namespace zelk
