#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <zelk_core/atomic.hpp>
#include <zelk_core/checksum.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/control_ring.hpp>
#include <zelk_core/frame_format.hpp>
#include <zelk_core/reader_table.hpp>
#include <zelk_core/server.hpp>

#include "os/futex.hpp"
#include "os/process.hpp"

namespace zelk {

bool Server::intact() {
    if (mapping_ == nullptr || !mapping_->damaged()) return true;
    destroy();
    return fail(failure(Reason::shrank));
}

void Server::destroy() {
    header_ = nullptr;
    frames_offset_ = 0;
    readers_offset_ = 0;
    reader_slots_ = 0;
    epoch_ = 0;
    session_id_ = 0;
    claim_watch_.clear();
    lock_watch_.clear();
    // Loaned views may still hold a share of the mapping.  Writes through
    // them must not reach the region once this Server has let go of it (it
    // may be re-created with another layout under the same name): they go to
    // private memory instead.
    if (mapping_ && mapping_.use_count() > 1) mapping_->detach_from_object();
    mapping_.reset();
    lock_.reset();
}

bool Server::owns_region() {
    if (header_ == nullptr) return false;
    const bool own = load_relaxed(header_->session_id) == session_id_;
    if (!intact()) return false;  // shrank under the mapping: let go of it
    if (own) return true;
    lock_.reset();  // the Server that took the region over holds it now
    return false;
}

void Server::report_origin(RelayedOrigin state) {
    if (owns_region()) store_relaxed(header_->relayed_origin, uint32_t(state));
}

bool Server::taken_over() {
    // owns_region() lets go of a region that shrank, with its own reason.
    return header_ == nullptr ? false : fail(failure(Reason::taken_over));
}

bool Server::may_write(const FrameHandle& frame) {
    if (header_ == nullptr) return fail(failure(Reason::not_open));
    if (!owns_region()) return taken_over();
    if (!owns(frame)) {
        return fail(failure(frame.slot == nullptr ? Reason::not_open : Reason::stale_handle));
    }
    return true;
}

bool Server::unlink() {
    last_error_ = {};
    if (object_name_.empty() || created_session_ == 0) return fail(failure(Reason::not_open));
    if (header_ != nullptr && !owns_region()) return taken_over();
    // The name is removed only while it still leads to the object this
    // Server created, holding the session this Server wrote.
    const int fd = open_shm_object(object_name_, O_RDONLY);
    if (fd < 0) return fail(failure(Reason::not_own_name));
    ObjectId id;
    uint64_t session = 0;
    const bool same = object_id_of(fd, id) && id == object_id_ &&
                      ::pread(fd, &session, sizeof session, offsetof(RegionHeader, session_id)) ==
                          ssize_t(sizeof session);
    ::close(fd);
    if (!same) return fail(failure(Reason::not_own_name));
    if (session != created_session_) return fail(failure(Reason::taken_over));
    if (::shm_unlink(object_name_.c_str()) != 0) {
        Failure f = failure(errno == ENOENT ? Reason::not_own_name : Reason::no_access);
        f.system_error = errno;
        return fail(f);
    }
    return true;
}

const StreamDescriptor* Server::stream(uint32_t id) const {
    if (header_ == nullptr) return nullptr;
    for (const StreamDescriptor& s : streams_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

std::optional<HeaderReport> Server::header_info() {
    if (header_ == nullptr) return std::nullopt;
    const HeaderReport report = read_header_report(*header_);
    if (!intact()) return std::nullopt;
    return report;
}

}  // namespace zelk
