// Whether a live publisher holds a region.
//
// While a Server holds a region it holds an open-file-description lock
// (F_OFD_SETLK, a write lock over the header's 128 bytes; the consumers lock
// their reader entries, entry_lock.hpp) on a description of its own, opened
// for the lock alone.  The kernel drops the lock when the last
// descriptor of that description closes, so when the publishing process
// dies, however it dies, the region shows as not held.  A child made by
// fork() closes its copy of the lock's descriptor at once, so a child cannot
// keep a dead publisher looking alive.
//
// Within one process every Server holding the same object shares one lock:
// a second Server creating the region again takes it over without a fight,
// while a Server of another process is refused as long as the lock is held.
// Writers of the format that take no lock show as not alive.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "region_format.hpp"

namespace zelk {

class ShmMapping;

// The object a descriptor leads to.
struct ObjectId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const ObjectId&) const = default;
};

// False when fstat fails.
bool object_id_of(int fd, ObjectId& id);

// Whether the shared-memory object name `object_name` now leads to another
// object than `id` (created anew after that one was removed).  False when
// the name leads nowhere.
bool names_another_object(const std::string& object_name, const ObjectId& id);

class PublisherLock {
public:
    explicit PublisherLock(int fd) : fd_(fd) {}
    ~PublisherLock();
    PublisherLock(const PublisherLock&) = delete;
    PublisherLock& operator=(const PublisherLock&) = delete;

    // Closes the lock's descriptor (in a child after fork()).
    void drop();

    // Makes `next` the mapping of the Server that writes the region under
    // this lock, before that Server writes anything.  The mapping of the one
    // before, when it is another, is made private (ShmMapping::make_private):
    // neither that Server nor a view it loaned out can write into the region
    // from then on.
    void hand_over(const std::shared_ptr<ShmMapping>& next);

private:
    int fd_;
    std::mutex mutex_;  // for holder_: Servers of several threads
    std::weak_ptr<ShmMapping> holder_;
};

enum class LockOutcome { taken, held_elsewhere, failed };

// The lock on the object of `fd`: this process's existing one when another
// Server here holds it, else a new one.  Null with held_elsewhere when a
// live process holds the lock, with failed (errno set) when the lock could
// not be tried.  The lock's own description is opened through /proc, or by
// `object_name` where /proc is not mounted.
std::shared_ptr<PublisherLock> take_publisher_lock(int fd, const std::string& object_name,
                                                   LockOutcome& outcome);

// Whether some publisher (of any process, this one included) holds the lock
// on the object of `fd`.
bool publisher_lock_held(int fd);

// Whether a live publisher holds the region of `fd`, whose header is `h`: the
// lock is held and, when the region's publisher relays the frames of another
// region, the relay last said that region's publisher lives.
bool region_publisher_alive(int fd, const RegionHeader& h);

}  // namespace zelk
