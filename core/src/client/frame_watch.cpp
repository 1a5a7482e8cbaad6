#include <sys/eventfd.h>
#include <unistd.h>

#include <zelk_core/frame_watch.hpp>

#include "client/watcher.hpp"

namespace zelk {

FrameWatch::FrameWatch() : watch_(std::make_shared<watcher::Watch>()) {
    watch_->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FrameWatch::~FrameWatch() {
    bool woken = false;
    // The watcher lets go of the descriptor before it is closed; the word's
    // count is left to the client's close (its entry's release).
    watcher::disarm(*watch_, woken);
    if (watch_->event_fd >= 0) ::close(watch_->event_fd);
}

int FrameWatch::fd() const { return watch_->event_fd; }

void FrameWatch::signal() {
    if (watch_->event_fd >= 0) watcher::signal(watch_->event_fd);
}

bool FrameWatch::arm(Client& client) {
    if (watch_->event_fd < 0) return false;
    disarm(client);
    watcher::drain(watch_->event_fd);
    std::optional<SleepWord> word = client.prepare_sleep();
    if (!word) return false;
    // Unread since before the count: no publication will come to say so.
    const std::optional<FrameKey> unread = client.unread_frame();
    if (unread && unread != signalled_for_) {
        signalled_for_ = unread;
        client.end_sleep(*word, false);
        watcher::signal(watch_->event_fd);
        return true;
    }
    watcher::arm(watch_, std::move(*word));
    return true;
}

void FrameWatch::disarm(Client& client) {
    bool woken = false;
    const SleepWord word = watcher::disarm(*watch_, woken);
    if (word.word != nullptr) client.end_sleep(word, woken);
}

}  // namespace zelk
