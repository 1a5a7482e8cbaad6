// A file descriptor that becomes readable when a client has a new frame, for
// event loops (select, poll, epoll, asyncio's add_reader, Qt, GLib).
//
//   zelk::FrameWatch watch;
//   watch.arm(client);                          // from the client's thread
//   poll({watch.fd(), POLLIN}) ...              // readable: a frame is out
//   client.read_latest_frame(frame);
//   watch.arm(client);                          // after each read
//
// One thread per process (started by the first arm) sleeps on the words of
// every armed watch at once and signals their descriptors; a client whose
// watch is armed counts as a waiting consumer, so its publisher wakes it
// right after a publication.  The descriptor may also become readable when
// nothing new is there to read (the region was created anew, or shrank):
// read, and arm again.
#pragma once

#include <memory>
#include <optional>

#include "client.hpp"
#include "sleep_word.hpp"

namespace zelk {

namespace watcher {
struct Watch;
}

class FrameWatch {
public:
    FrameWatch();  // fd() is -1 when the system refused a descriptor
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    // An eventfd, non-blocking and closed on exec; the same for the life
    // of the watch.
    int fd() const;

    // From the client's thread, after each read (and after open): makes the
    // descriptor unreadable, then readable at once when the client already
    // has an unread frame (one it has not been signalled for before), else
    // when a publication or a change of the region comes.  False, leaving
    // it unreadable, when the client is not attached.
    bool arm(Client& client);
    // Stops watching the client and uncounts it; the descriptor keeps its
    // state.  Before the client closes, or when nobody watches any longer.
    void disarm(Client& client);
    // Makes the descriptor readable now (to end the waits of a loop).
    void signal();

private:
    std::shared_ptr<watcher::Watch> watch_;
    std::optional<FrameKey> signalled_for_;  // the unread frame last signalled at arm
};

}  // namespace zelk
