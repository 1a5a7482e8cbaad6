/*
 * Walks /dev/shm and builds a name-sorted list of the entries whose header is accepted. Each entry
 * is opened relative to the directory, judged and read through that one descriptor, and closed
 * before the next. An entry that fails a step is skipped silently, and an unreadable directory
 * gives an empty list.
 */
#include "inspector/list_regions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <zelk_core/directory.hpp>
#include <zelk_core/publisher_lock.hpp>
#include <zelk_core/region_format.hpp>

#include "region/attach.hpp"

namespace zelk {

namespace {

constexpr const char* kShmDirectory = "/dev/shm";
// 16 MiB: bounds the buffer that a size declared in a header can make the listing allocate.
constexpr uint64_t kMostDirectoryBytes = 16 << 20;

// The object open as `fd`, when it is a region of this format.
std::optional<ListedRegion> read_listed(int fd, const std::string& name) {
    struct stat st{};
    RegionHeader h{};
    // The order matters: only regular files are read, and a short read is rejected before any
    // header field is used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
        accept_header(header_facts(h), uint64_t(st.st_size)) != Reason::none) {
        return std::nullopt;
    }
    std::string directory;
    const uint64_t size = std::min<uint64_t>(h.static_size, kMostDirectoryBytes);
    // Added in 64 bits so that a large offset cannot wrap past the test. When the directory does
    // not fit, the region is still listed, with no directory bytes to parse.
    if (uint64_t{h.static_offset} + size <= uint64_t(st.st_size)) {
        directory.resize(size);
        const ssize_t got = ::pread(fd, directory.data(), size, h.static_offset);
        // Keeps only the bytes that arrived, none on error, so the zeros from the first resize are
        // not parsed as directory.
        directory.resize(got > 0 ? size_t(got) : 0);
    }
    const size_t streams =
        read_directory(reinterpret_cast<const std::byte*>(directory.data()), directory.size())
            .size();
    return ListedRegion{name,        header_region_size(h),        streams, h.readers_connected,
                        h.frame_seq, region_publisher_alive(fd, h)};
}

}  // namespace

std::vector<ListedRegion> list_regions() {
    std::vector<ListedRegion> out;
    DIR* dir = ::opendir(kShmDirectory);
    if (dir == nullptr) return out;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Non-blocking and without following links: a FIFO or a link put
        // there cannot stall or redirect the listing.
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (std::optional<ListedRegion> region = read_listed(fd, name)) {
            out.push_back(std::move(*region));
        }
        ::close(fd);
    }
    ::closedir(dir);
    // readdir() promises no order.
    std::sort(out.begin(), out.end(),
              [](const ListedRegion& a, const ListedRegion& b) { return a.name < b.name; });
    return out;
}

}  // namespace zelk
