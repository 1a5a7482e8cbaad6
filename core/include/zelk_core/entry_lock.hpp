// Whether the consumer that holds a reader entry is alive.
//
// A consumer holding a reader entry also holds an open-file-description lock
// (F_OFD_SETLK, a write lock) over that entry's 64 bytes of the object, on a
// description of its own, and says so by storing its reader_id into the
// entry's lock_owner word once the lock is taken.  The kernel drops the lock
// when the process ends, however it ends, so the publisher and inspectors
// tell a dead holder from a live one at once: lock_owner equal to reader_id
// and nobody holding the lock means dead.  An entry whose holder took no
// lock (a writer of the format that knows nothing of it, or a holder that
// found the bytes still locked by a former holder that has not yet noticed
// losing the entry) is of unknown liveness, and left to heartbeat reaping.
// A child made by fork() closes its copies of the lock descriptions at once,
// so it cannot keep a dead parent's entries looking alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "reader_table.hpp"
#include "region_format.hpp"

namespace zelk {

class EntryLock {
public:
    explicit EntryLock(int fd);
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

    // Closes the lock's description, which lets go of the lock (in a child
    // after fork(), only of the child's reference to it).
    void drop();

private:
    int fd_;
};

// A write lock over [offset, offset + length) of the object of `fd`, on a
// description of its own.  Null when another description holds a lock over
// any of those bytes, or the lock could not be tried.
std::unique_ptr<EntryLock> take_entry_lock(int fd, const std::string& object_name, uint64_t offset,
                                           uint64_t length);

// Whether a description other than the one of `fd` holds a lock over any of
// the bytes [offset, offset + length) of its object.
bool range_locked(int fd, uint64_t offset, uint64_t length);

// What the lock says of the holder `id` of entry `e`: unknown when the entry
// is free, held under another id, or its holder took no lock.  `fd` is a
// descriptor of the object that `region` maps, and `e` lies in `region`.
Liveness holder_liveness(int fd, const RegionView& region, const ReaderEntry& e, uint64_t id);

// The entry as snapshot_of reads it, with its holder's liveness.
ReaderSnapshot snapshot_with_liveness(int fd, const RegionView& region, const ReaderEntry& e);

}  // namespace zelk
