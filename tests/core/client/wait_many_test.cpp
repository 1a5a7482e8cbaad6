// Waits outside the client's own loop: the sleep on several words, the wait
// on several clients and the descriptor of a watched client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <zelk_core/atomic.hpp>
#include <zelk_core/frame_watch.hpp>
#include <zelk_core/server.hpp>
#include <zelk_core/wait_many.hpp>

#include "os/futex.hpp"
#include "test_region.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::TestRegionName;

TEST(FutexWaitAny, Outcomes) {
    if (!futex_wait_any_available()) GTEST_SKIP() << "no FUTEX_WAITV here";
    uint32_t words[3] = {0, 0, 0};
    const FutexWord all[3] = {{&words[0], 0}, {&words[1], 0}, {&words[2], 0}};
    // The second word holds 0 while 7 is expected, so the wait must report a change at once
    // instead of sleeping.
    const FutexWord stale[2] = {{&words[0], 0}, {&words[1], 7}};
    EXPECT_EQ(futex_wait_any(all, 3, 1'000'000), kFutexTimedOut);
    EXPECT_EQ(futex_wait_any(stale, 2, 1'000'000'000), kFutexChanged);
    EXPECT_EQ(futex_wait_any(all, 0, 0), kFutexUnsupported);
    // The array has only three entries, so this count has to be refused before the entries are
    // read.
    EXPECT_EQ(futex_wait_any(all, kFutexWaitMax + 1, 0), kFutexUnsupported);
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        // The store comes before the wake: a waiter that has not yet slept then finds the word
        // changed, where the opposite order could leave it asleep. The delay above lets the main
        // thread fall asleep first, since otherwise the result would be kFutexChanged.
        shared_word(words[2]).store(1, std::memory_order_release);
        futex_wake_all(&words[2]);
    });
    // A wake returns the index of the word that was woken, here 2 for words[2].
    EXPECT_EQ(futex_wait_any(all, 3, 10'000'000'000), 2);
    waker.join();
}

struct Region {
    TestRegionName name;
    Server server;
    Client client;
    Region() {
        EXPECT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
        EXPECT_TRUE(client.open(name.str()));
    }
    void publish() {
        FrameHandle f = server.begin_frame();
        ASSERT_TRUE(server.append_stream(f, 1, "x", 1, 1));
        ASSERT_TRUE(server.publish_frame(f, 0.0));
    }
    // Reads the count from the shared header. Relaxed order is enough because the tests only poll
    // the number and read no other data on the strength of it.
    uint32_t waiting() const {
        auto h = reinterpret_cast<const RegionHeader*>(client.mapping_owner()->base());
        return load_relaxed(h->waiting_consumers);
    }
};

// Two regions of one test: the second named after the first.
struct Pair {
    // Declared first because the initializer of other_name reads a.name.
    Region a;
    std::string other_name = a.name.str() + "_b";
    Server other_server;
    Client other;
    Pair() {
        ::shm_unlink(other_name.c_str());
        EXPECT_TRUE(other_server.create(ServerConfig{.name = other_name}, {}));
        EXPECT_TRUE(other.open(other_name));
    }
    // Unlinking removes only the name; the server and client, destroyed after this body, keep
    // their mappings until they unmap them.
    ~Pair() { ::shm_unlink(other_name.c_str()); }
    uint32_t other_waiting() const {
        auto h = reinterpret_cast<const RegionHeader*>(other.mapping_owner()->base());
        return load_relaxed(h->waiting_consumers);
    }
};

TEST(WaitForAny, FindsTheRegionThatPublishedAndCountsMeanwhile) {
    Pair p;
    Client* clients[] = {&p.a.client, &p.other};
    EXPECT_EQ(wait_for_any(clients, 0).result, WaitResult::timeout);
    std::atomic<bool> counted{false};
    std::thread publisher([&] {
        // The deadline keeps a wait that is never counted from hanging the test: the thread then
        // records false and still publishes, which lets the main thread return.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while ((p.a.waiting() == 0 || p.other_waiting() == 0) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        // One call must count once in each region it sleeps on. The counts are taken before
        // publishing, because the wait removes them when it returns.
        counted = p.a.waiting() == 1 && p.other_waiting() == 1;
        FrameHandle f = p.other_server.begin_frame();
        ASSERT_TRUE(p.other_server.append_stream(f, 1, "y", 1, 1));
        ASSERT_TRUE(p.other_server.publish_frame(f, 0.0));
    });
    const WaitManyResult r = wait_for_any(clients, 10'000'000'000);
    publisher.join();
    EXPECT_TRUE(counted);
    EXPECT_EQ(r.result, WaitResult::frame);
    // ready holds positions in the clients array; only the second region published, hence 1.
    EXPECT_EQ(r.ready, std::vector<size_t>{1});
    EXPECT_EQ(p.a.waiting() + p.other_waiting(), 0u);  // uncounted on return
}

TEST(WaitForAny, CancelledAndDetached) {
    Region r;
    Client* clients[] = {&r.client};
    std::thread canceller([&] {
        while (r.waiting() == 0) std::this_thread::sleep_for(1ms);
        // Cancelling only after the client is counted means the cancel reaches a wait in progress,
        // not one yet to start.
        r.client.cancel_waits();
    });
    EXPECT_EQ(wait_for_any(clients, 10'000'000'000).result, WaitResult::cancelled);
    canceller.join();
    // The cancel is lifted first so that the last wait can report the closed client rather than
    // the earlier cancel.
    r.client.resume_waits();
    r.client.close();
    EXPECT_EQ(wait_for_any(clients, 10'000'000'000).result, WaitResult::detached);
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error, so both read as not readable.
    return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(FrameWatch, ReadableFromPublicationToRead) {
    Region r;
    FrameWatch watch;
    ASSERT_GE(watch.fd(), 0);
    ASSERT_TRUE(watch.arm(r.client));
    EXPECT_FALSE(readable(watch.fd(), 20));
    // An armed watch counts as a waiting consumer although no thread sleeps in a wait.
    EXPECT_EQ(r.waiting(), 1u);
    r.publish();
    EXPECT_TRUE(readable(watch.fd(), 10'000));
    FrameView frame;
    ASSERT_TRUE(r.client.read_latest_frame(frame));
    // Arming again after the read makes the descriptor quiet until the next publication.
    ASSERT_TRUE(watch.arm(r.client));
    EXPECT_FALSE(readable(watch.fd(), 20));
    // Disarming gives back the count that arming took, and it is done while the client is still
    // open.
    watch.disarm(r.client);
    EXPECT_EQ(r.waiting(), 0u);
    r.client.close();
    EXPECT_FALSE(watch.arm(r.client));
}

}  // namespace
}  // namespace zelk
