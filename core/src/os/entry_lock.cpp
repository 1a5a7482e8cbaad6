#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/entry_lock.hpp>

#include "os/own_description.hpp"

namespace zelk {

namespace {

// Every EntryLock of this process, for the fork child to let go of.
struct Registry {
    std::mutex mutex;
    std::vector<EntryLock*> locks;
};

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry();  // never freed: fork handlers may run at exit
        // Held across fork() so that the child finds it unlocked and whole.
        pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                       [] {
                           Registry& reg = registry();
                           for (EntryLock* lock : reg.locks) lock->drop();
                           reg.mutex.unlock();
                       });
        return made;
    }();
    return *r;
}

struct flock byte_range(short type, uint64_t offset, uint64_t length) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = off_t(offset);
    l.l_len = off_t(length);
    l.l_pid = 0;  // required by the OFD commands
    return l;
}

}  // namespace

EntryLock::EntryLock(int fd) : fd_(fd) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.locks.push_back(this);
}

EntryLock::~EntryLock() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    std::erase(reg.locks, this);
    drop();
}

void EntryLock::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::unique_ptr<EntryLock> take_entry_lock(int fd, const std::string& object_name, uint64_t offset,
                                           uint64_t length) {
    if (fd < 0 || length == 0) return nullptr;
    const int lock_fd = open_own_description(fd, object_name);
    if (lock_fd < 0) return nullptr;
    struct flock l = byte_range(F_WRLCK, offset, length);
    if (::fcntl(lock_fd, F_OFD_SETLK, &l) != 0) {
        ::close(lock_fd);
        return nullptr;
    }
    return std::make_unique<EntryLock>(lock_fd);
}

bool range_locked(int fd, uint64_t offset, uint64_t length) {
    if (fd < 0 || length == 0) return false;
    struct flock l = byte_range(F_WRLCK, offset, length);
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

Liveness holder_liveness(int fd, const RegionView& region, const ReaderEntry& e, uint64_t id) {
    // Acquire: pairs with the holder's release store, made after its lock was
    // taken, so the test below runs after that lock exists.
    if (id == 0 || load_relaxed(e.reader_id) != id || load_relaxed(e.in_use) == 0 ||
        load_acquire(e.lock_owner) != id)
        return Liveness::unknown;
    const auto offset = uint64_t(reinterpret_cast<const std::byte*>(&e) - region.base);
    const bool locked = range_locked(fd, offset, sizeof(ReaderEntry));
    // An entry released or taken over during the test says nothing of `id`.
    if (load_relaxed(e.reader_id) != id) return Liveness::unknown;
    return locked ? Liveness::alive : Liveness::dead;
}

ReaderSnapshot snapshot_with_liveness(int fd, const RegionView& region, const ReaderEntry& e) {
    ReaderSnapshot s = snapshot_of(e);
    s.alive = holder_liveness(fd, region, e, s.reader_id);
    return s;
}

}  // namespace zelk
