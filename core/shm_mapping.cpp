/*
 * Holds one descriptor of a POSIX shared memory object and at most one read-write mapping of it,
 * always from offset 0. The two have separate lifetimes: a mapping can be replaced while the
 * descriptor stays open, which lets attach_region look at the header before mapping the size it
 * declares. Creating or opening an object first releases whatever was held.
 */
#include "shm_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "atomic.hpp"

namespace zelk {

// Gives the name exactly one added leading slash if it has none: "a" becomes "/a", "/a" stays. An
// embedded NUL is refused, with out untouched, because c_str() would end the name there.
bool shm_object_name(std::string_view name, std::string& out) {
    if (name.find('\0') != std::string_view::npos) return false;
    out.clear();
    if (name.empty() || name.front() != '/') out.push_back('/');
    out.append(name);
    return true;
}

OpenResult attach_region(std::string_view name, ShmMapping& mapping) {
    OpenResult r;
    // Callers pass errno as an argument, so it is read before unmap() can change it.
    const auto fail = [&](OpenError error, int system_error = 0) {
        mapping.unmap();
        r.error = error;
        r.system_error = system_error;
        return r;
    };
    std::string object_name;
    if (!shm_object_name(name, object_name)) return fail(OpenError::bad_name);
    if (!mapping.open_object(object_name)) {
        const int e = errno;
        return fail(e == ENOENT ? OpenError::missing : OpenError::no_access, e);
    }
    r.object_size = mapping.object_size();
    if (r.object_size < kHeaderBytes) return fail(OpenError::not_region);
    if (!mapping.map(kHeaderBytes)) return fail(OpenError::map_failed, errno);
    const RegionHeader& probe = *mapping.view().header();
    if (!header_identity_ok(probe)) return fail(OpenError::not_region);
    r.declared_size = header_region_size(probe);
    if (r.declared_size < kHeaderBytes || r.declared_size > kMaxRegionBytes) {
        return fail(OpenError::bad_geometry);
    }
    if (load_relaxed(probe.slots) == 0) return fail(OpenError::no_slots);
    // Asked again because the object may have grown between the first size check and the reading
    // of the header.
    r.object_size = mapping.object_size();
    if (r.object_size < r.declared_size) return fail(OpenError::truncated);
    if (!mapping.map(r.declared_size)) return fail(OpenError::map_failed, errno);
    // The second map() removed the mapping that probe refers to, so the header is reached anew;
    // being shared memory, it may have changed meanwhile.
    if (!header_identity_ok(*mapping.view().header())) return fail(OpenError::not_region);
    return r;
}

ShmMapping::ShmMapping(ShmMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& other) noexcept {
    // Without this test a self-move would release the very mapping it is meant to keep.
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ShmMapping::unmap_only() {
    if (base_ != nullptr) {
        ::munmap(base_, size_);
        base_ = nullptr;
    }
    size_ = 0;
}

void ShmMapping::unmap() {
    unmap_only();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool ShmMapping::create_object(const std::string& object_name, uint64_t size,
                               const std::function<bool(int fd)>& before_sizing) {
    unmap();
    fd_ = ::shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // Runs before any size change, so a refusal leaves an existing object as it was; a newly
    // created one keeps its name, with size 0.
    if (before_sizing && !before_sizing(fd_)) {
        unmap();
        return false;
    }
    // The object never shrinks: with 8192 bytes existing and 4096 wanted, bytes 4096 to 8191 are
    // punched out and the size stays 8192.
    const uint64_t existing = object_size();
    if (existing < size) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            unmap();
            return false;
        }
    } else if (existing > size) {
        // Best effort: frees the memory behind the unused tail; reads of it
        // through old mappings see zeros instead of faulting.
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                          static_cast<off_t>(existing - size));
    }
    if (!map(size)) {
        unmap();
        return false;
    }
    return true;
}

bool ShmMapping::open_object(const std::string& object_name) {
    unmap();
    fd_ = ::shm_open(object_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    return fd_ >= 0;
}

uint64_t ShmMapping::object_size() const {
    struct stat st {};
    // Failure reads as size 0, which attach_region rejects as too small.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool ShmMapping::map(uint64_t size) {
    // The old mapping goes first, so a failed call leaves nothing mapped but the descriptor open.
    unmap_only();
    if (fd_ < 0 || size == 0) return false;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<std::byte*>(p);
    size_ = size;
    return true;
}

}  // namespace zelk
