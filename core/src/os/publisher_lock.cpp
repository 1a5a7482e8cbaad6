#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/publisher_lock.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/shm_mapping.hpp>

#include "os/own_description.hpp"

namespace zelk {

namespace {

// The locks this process holds, one per object.  Entries whose lock is gone
// are dropped as new ones come.
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<ObjectId, std::weak_ptr<PublisherLock>>> locks;
};

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry();  // never freed: fork handlers may run at exit
        // Held across fork() so that the child finds it unlocked and whole.
        pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                       [] {
                           Registry& reg = registry();
                           for (auto& [id, weak] : reg.locks) {
                               if (auto lock = weak.lock()) lock->drop();
                           }
                           reg.locks.clear();
                           reg.mutex.unlock();
                       });
        return made;
    }();
    return *r;
}

// The header's bytes: the rest of the object is left to the consumers'
// locks on their reader entries (entry_lock.hpp).
struct flock header_bytes(short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = kHeaderBytes;
    l.l_pid = 0;  // required by the OFD commands
    return l;
}

}  // namespace

bool object_id_of(int fd, ObjectId& id) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    id = ObjectId{st.st_dev, st.st_ino};
    return true;
}

bool names_another_object(const std::string& object_name, const ObjectId& id) {
    const int fd = open_shm_object(object_name, O_RDONLY);
    if (fd < 0) return false;
    ObjectId now;
    const bool other = object_id_of(fd, now) && !(now == id);
    ::close(fd);
    return other;
}

PublisherLock::~PublisherLock() { drop(); }

void PublisherLock::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PublisherLock::hand_over(const std::shared_ptr<ShmMapping>& next) {
    std::shared_ptr<ShmMapping> previous;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = std::exchange(holder_, next).lock();
    }
    // A mapping without a descriptor was cut off already (by its destroy()).
    // The one before still reads the live header through the private
    // mapping: it sees the new session there, and reports the new region.
    if (previous && previous != next && previous->fd() >= 0) previous->make_private();
}

std::shared_ptr<PublisherLock> take_publisher_lock(int fd, const std::string& object_name,
                                                   LockOutcome& outcome) {
    outcome = LockOutcome::failed;
    ObjectId id;
    if (!object_id_of(fd, id)) return nullptr;
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    std::erase_if(reg.locks, [](const auto& entry) { return entry.second.expired(); });
    for (const auto& [held, weak] : reg.locks) {
        if (held != id) continue;
        if (auto lock = weak.lock()) {
            outcome = LockOutcome::taken;
            return lock;
        }
    }
    // A description of its own, so that no other descriptor of the Server
    // (nor a copy inherited by a child) keeps the lock alive.
    const int lock_fd = open_own_description(fd, object_name);
    if (lock_fd < 0) return nullptr;
    struct flock l = header_bytes(F_WRLCK);
    if (::fcntl(lock_fd, F_OFD_SETLK, &l) != 0) {
        const int e = errno;
        ::close(lock_fd);
        if (e == EAGAIN || e == EACCES) outcome = LockOutcome::held_elsewhere;
        errno = e;
        return nullptr;
    }
    auto lock = std::make_shared<PublisherLock>(lock_fd);
    reg.locks.emplace_back(id, lock);
    outcome = LockOutcome::taken;
    return lock;
}

bool publisher_lock_held(int fd) {
    if (fd < 0) return false;
    struct flock l = header_bytes(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

bool region_publisher_alive(int fd, const RegionHeader& h) {
    return publisher_lock_held(fd) &&
           load_relaxed(h.relayed_origin) != uint32_t(RelayedOrigin::not_alive);
}

}  // namespace zelk
