#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <zelk_core/atomic.hpp>
#include <zelk_core/shm_mapping.hpp>

namespace zelk {

bool shm_object_name(std::string_view name, std::string& out) {
    if (name.find('\0') != std::string_view::npos) return false;
    out.clear();
    if (name.empty() || name.front() != '/') out.push_back('/');
    out.append(name);
    return true;
}

int open_shm_object(const std::string& object_name, int flags, unsigned mode) {
    const int fd = ::shm_open(object_name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    errno = ENXIO;
    return -1;
}

std::string display_object_name(std::string_view name) {
    std::string out;
    if (shm_object_name(name, out)) return out;
    out.assign(1, '/');
    out.append(name.data(), name.find('\0'));
    out.append("\\0...");
    return out;
}

bool ShmMapping::names_this_object(const std::string& object_name) const {
    struct stat held{}, named{};
    if (fd_ < 0 || ::fstat(fd_, &held) != 0) return false;
    const int fd = open_shm_object(object_name, O_RDONLY);
    if (fd < 0) return false;
    const bool same =
        ::fstat(fd, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    ::close(fd);
    return same;
}

ShmMapping::ShmMapping(ShmMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      guard_(std::exchange(other.guard_, -1)) {}

ShmMapping& ShmMapping::operator=(ShmMapping&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
        guard_ = std::exchange(other.guard_, -1);
    }
    return *this;
}

void ShmMapping::unmap_only() {
    if (base_ != nullptr) {
        fault_guard::unregister_mapping(guard_);
        guard_ = -1;
        ::munmap(base_, size_);
        base_ = nullptr;
    }
    size_ = 0;
}

void ShmMapping::close_descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ShmMapping::detach_from_object() {
    if (base_ != nullptr) {
        void* p = ::mmap(base_, size_, PROT_READ | PROT_WRITE,
                         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Failing that (no memory for the page tables), the pages stay those of
        // the object: writes reach it, as they would without this.
        (void)p;
    }
    close_descriptor();
}

void ShmMapping::make_private() {
    if (base_ != nullptr && fd_ >= 0) {
        void* p = ::mmap(base_, size_, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE, fd_, 0);
        // Failing that, private zero-filled pages: writes must not reach the object.
        if (p == MAP_FAILED) detach_from_object();
    }
    close_descriptor();
}

void ShmMapping::unmap() {
    unmap_only();
    close_descriptor();
}

namespace {

// The object opened read-write: created anew (`created`) when it did not
// exist, else as it is.  The loop covers a name removed or created between
// the two attempts.  -1, with errno, when neither works.
int create_or_open(const std::string& object_name, bool& created) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open_shm_object(object_name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        const int existing = open_shm_object(object_name, O_RDWR);
        if (existing >= 0 || errno != ENOENT) return existing;
    }
    return -1;
}

// Reserves the object's first `size` bytes; 0, or the error.
int reserve(int fd, uint64_t size) {
    int reserved;
    do {
        reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (reserved == EINTR);  // a signal during a large reservation
    return reserved;
}

}  // namespace

bool ShmMapping::create_object(const std::string& object_name, uint64_t size,
                               const std::function<bool(int fd)>& before_sizing) {
    unmap();
    // Exclusive creation first, so that a refusal below knows whether the
    // object is its own to remove; an existing one is then opened as it is.
    bool created = false;
    fd_ = create_or_open(object_name, created);
    if (fd_ < 0) return false;
    if (before_sizing && !before_sizing(fd_)) {
        unmap();
        return false;
    }
    const auto refuse = [&] {
        if (created) ::shm_unlink(object_name.c_str());
        unmap();
        return false;
    };

    // An existing object must be this user's own: one that another user
    // made could be read, written and truncated by that user.  The checks
    // and the change of mode below go through the descriptor, so that the
    // object checked is the one used.
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return refuse();
    }

    // Mapped before anything changes, so that a mapping the process cannot
    // make (its address space is full or limited) leaves an existing object
    // as it was, size included.  Mapping past the object's end is allowed.
    if (!map(size)) {
        const int e = errno;
        refuse();
        errno = e;  // for the caller's reason
        return false;
    }
    // Every byte is reserved now, so that no later access can meet a page
    // the system cannot supply (a SIGBUS); a region that does not fit is
    // refused here instead.  On tmpfs a failed reservation leaves the size
    // and the pages as they were.  An existing object grows as needed.
    const uint64_t existing = static_cast<uint64_t>(st.st_size);
    if (const int reserved = reserve(fd_, size); reserved != 0) {
        refuse();
        errno = reserved;  // for the caller's reason
        return false;
    }
    // Made owner-only after the last step that can refuse (so that a refused
    // object keeps its mode) and before anything is written into it.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) return refuse();
    if (existing > size) {
        // A larger existing object is not shrunk, so that processes still
        // mapping its far end never touch pages past its end.  Best effort:
        // frees the memory behind the unused tail; reads of it through old
        // mappings see zeros instead of faulting.
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                          static_cast<off_t>(existing - size));
    }
    return true;
}

bool ShmMapping::open_object(const std::string& object_name) {
    unmap();
    fd_ = open_shm_object(object_name, O_RDWR);
    return fd_ >= 0;
}

uint64_t ShmMapping::object_size() const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t ShmMapping::backed_until(uint64_t offset) const {
    if (fd_ < 0 || offset >= size_) return size_;
    const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0) return size_;
    return std::min<uint64_t>(static_cast<uint64_t>(hole), size_);
}

bool ShmMapping::map(uint64_t size) {
    unmap_only();
    if (fd_ < 0 || size == 0) return false;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<std::byte*>(p);
    size_ = size;
    guard_ = fault_guard::register_mapping(p, size);
    return true;
}

}  // namespace zelk
