/*
 * Opens the object of a descriptor a second time, since dup() would share the old description and
 * its locks. It tries /proc first, then the name.
 */
#include "os/own_description.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <zelk_core/publisher_lock.hpp>
#include <zelk_core/shm_mapping.hpp>

namespace zelk {

int open_own_description(int fd, const std::string& object_name) {
    ObjectId id;
    if (!object_id_of(fd, id)) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0 || object_name.empty()) return own;
    own = open_shm_object(object_name, O_RDWR);
    ObjectId again;
    // The name may by now lead to a newer object; a lock there would guard the wrong one.
    if (own >= 0 && (!object_id_of(own, again) || !(again == id))) {
        ::close(own);
        errno = ESTALE;
        return -1;
    }
    return own;
}

}  // namespace zelk
