#include "os/own_description.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <zelk_core/publisher_lock.hpp>

namespace zelk {

int open_own_description(int fd, const std::string& object_name) {
    ObjectId id;
    if (!object_id_of(fd, id)) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (own >= 0 || object_name.empty()) return own;
    own = ::shm_open(object_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    ObjectId again;
    if (own >= 0 && (!object_id_of(own, again) || !(again == id))) {
        ::close(own);
        errno = ESTALE;
        return -1;
    }
    return own;
}

}  // namespace zelk
