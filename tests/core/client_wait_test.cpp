// The core wait for a frame, as a C++ program without Python uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "atomic.hpp"
#include "checksum.hpp"
#include "client.hpp"
#include "futex.hpp"
#include "server.hpp"
#include "test_region.hpp"
#include "worker_pool.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::TestRegionName;

struct Attached {
    TestRegionName name;
    Server server;
    Client client;
    Attached() {
        EXPECT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
        EXPECT_TRUE(client.open(name.str()));
    }
    void publish(const char* text) {
        FrameHandle f = server.begin_frame();
        ASSERT_TRUE(server.append_stream(f, 1, text, std::strlen(text), 1));
        ASSERT_TRUE(server.publish_frame(f, 0.0));
    }
    uint32_t waiting() const {
        auto h = reinterpret_cast<const RegionHeader*>(client.mapping_owner()->base());
        return load_relaxed(h->waiting_consumers);
    }
    // Runs `act` once the client counts as waiting.
    std::thread when_waiting(std::function<void()> act) {
        return std::thread([this, act] {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (waiting() == 0 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            act();
        });
    }
};

WaitOptions within(std::chrono::nanoseconds timeout) {
    WaitOptions o;
    o.timeout_ns = uint64_t(timeout.count());
    return o;
}

TEST(ClientWait, DetachedAndTimeouts) {
    Client detached;
    FrameView frame;
    EXPECT_EQ(detached.wait_for_frame(frame), WaitResult::detached);
    EXPECT_EQ(detached.latest_frame_id(), 0u);

    Attached a;
    EXPECT_EQ(a.client.wait_for_frame(frame, within(0ns)), WaitResult::timeout);
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(a.client.wait_for_frame(frame, within(50ms)), WaitResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t, 50ms);
    EXPECT_EQ(a.waiting(), 0u);  // counted only while it waits
}

TEST(ClientWait, EachPublicationOnceThenNewerThan) {
    Attached a;
    FrameView frame;
    a.publish("one");
    ASSERT_EQ(a.client.wait_for_frame(frame, within(0ns)), WaitResult::frame);
    EXPECT_EQ(frame.frame_id, 1u);
    EXPECT_EQ(a.client.wait_for_frame(frame, within(0ns)), WaitResult::timeout);
    WaitOptions again = within(0ns);
    again.newer_than = 0;
    ASSERT_EQ(a.client.wait_for_frame(frame, again), WaitResult::frame);

    std::thread publisher = a.when_waiting([&] { a.publish("two"); });
    ASSERT_EQ(a.client.wait_for_frame(frame, within(10s)), WaitResult::frame);
    publisher.join();
    EXPECT_EQ(frame.frame_id, 2u);
    ASSERT_EQ(frame.streams.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.streams[0].data), 3), "two");
    EXPECT_EQ(a.client.latest_frame_id(), 2u);
    EXPECT_EQ(a.waiting(), 0u);
}

TEST(ClientWait, CancelFromAnotherThreadAndKeepWaiting) {
    Attached a;
    FrameView frame;
    std::thread canceller = a.when_waiting([&] { a.client.cancel_waits(); });
    EXPECT_EQ(a.client.wait_for_frame(frame), WaitResult::cancelled);
    canceller.join();
    // Cancelled until resumed.
    EXPECT_EQ(a.client.wait_for_frame(frame), WaitResult::cancelled);
    a.client.resume_waits();

    WaitOptions o;
    std::atomic<int> calls{0};
    o.keep_waiting = [&] { return ++calls < 3; };
    EXPECT_EQ(a.client.wait_for_frame(frame, o), WaitResult::interrupted);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(a.waiting(), 0u);
}

TEST(ClientWait, PacedWaitsOnAFastPublisher) {
    Attached a;
    FrameView frame;
    uint64_t last = 0;
    // About 1 kHz: the waits learn the pace from the frames they see arrive
    // and from then on spin through the window where the next one is due.
    const auto burst = [&](uint64_t frames) {
        std::thread publisher([&] {
            for (uint64_t i = 0; i < frames; ++i) {
                std::this_thread::sleep_for(1ms);
                a.publish("tick");
            }
        });
        const uint64_t end = last + frames;
        while (last < end) {
            ASSERT_EQ(a.client.wait_for_frame(frame, within(10s)), WaitResult::frame);
            EXPECT_GT(frame.frame_id, last);
            last = frame.frame_id;
        }
        publisher.join();
        EXPECT_EQ(a.waiting(), 0u);
    };
    burst(40);

    // The publisher pauses: past the window the wait sleeps counted among
    // the waiting consumers, and the next publication wakes it.
    std::thread late = a.when_waiting([&] { a.publish("late"); });
    ASSERT_EQ(a.client.wait_for_frame(frame, within(10s)), WaitResult::frame);
    EXPECT_EQ(frame.frame_id, ++last);
    late.join();

    // A cancel ends the wait whether it comes before, in or after the window.
    for (const auto delay : {0us, 500us, 1000us, 1500us, 5000us}) {
        burst(12);
        std::thread canceller([&] {
            std::this_thread::sleep_for(delay);
            a.client.cancel_waits();
        });
        EXPECT_EQ(a.client.wait_for_frame(frame, within(10s)), WaitResult::cancelled);
        canceller.join();
        a.client.resume_waits();
        EXPECT_EQ(a.waiting(), 0u);
    }
}

TEST(ClientWait, ReleaseOfAMarkedEntryTakesItsShare) {
    Attached a;
    auto& h =
        *reinterpret_cast<RegionHeader*>(const_cast<std::byte*>(a.client.mapping_owner()->base()));
    auto& e = *reinterpret_cast<ReaderEntry*>(
        const_cast<std::byte*>(a.client.mapping_owner()->base()) + h.readers_offset);
    const uint64_t id = load_relaxed(e.reader_id);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(mark_waiting(h, e, wait_tag(id)));
    EXPECT_FALSE(mark_waiting(h, e, wait_tag(id)));  // one share per entry
    EXPECT_EQ(a.waiting(), 1u);
    ASSERT_TRUE(release_entry(h, e, id));  // as a reap of a dead waiter does
    EXPECT_EQ(a.waiting(), 0u);
    unmark_waiting(h, e, wait_tag(id));  // the late holder takes nothing more
    EXPECT_EQ(a.waiting(), 0u);
}

// A wait for large frames on several checksum threads: the workers sleep on
// the region's word beside it, leave it with the publication, and the frame
// comes back whole.  A change of the word that brings no frame (a writer
// that changes it at will) takes them off it for the rest of the wait.
TEST(ClientWait, ChecksumWorkersSleepBesideAWaitForLargeFrames) {
    const unsigned before = set_checksum_threads(4);
    TestRegionName name;
    Server server;
    ServerConfig config{.name = name.str()};
    config.frame_bytes_cap = (1u << 20) + 64;
    ASSERT_TRUE(server.create(config, {}));
    std::vector<unsigned char> data(1u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    auto publish = [&](unsigned char first) {
        data[0] = first;
        FrameHandle f = server.begin_frame();
        ASSERT_TRUE(server.append_stream(f, 1, data.data(), data.size(), 1));
        ASSERT_TRUE(server.publish_frame(f, 0.0));
    };
    publish(1);
    Client client;
    ASSERT_TRUE(client.open(name.str()));
    FrameView frame;
    ASSERT_EQ(client.wait_for_frame(frame, within(1s)), WaitResult::frame);  // a large one
    ASSERT_GE(worker_pool_size(), 1u);
    auto parked_becomes = [](unsigned n) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (worker_pool_parked() != n && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(100us);
        return worker_pool_parked() == n;
    };

    WaitResult result{};
    std::thread waiter([&] { result = client.wait_for_frame(frame, within(10s)); });
    ASSERT_TRUE(parked_becomes(worker_pool_size()));
    publish(2);
    waiter.join();
    ASSERT_EQ(result, WaitResult::frame);
    ASSERT_EQ(frame.streams.size(), 1u);
    EXPECT_EQ(std::memcmp(frame.streams[0].data, data.data(), data.size()), 0);
    EXPECT_EQ(worker_pool_parked(), 0u);

    auto& h =
        *reinterpret_cast<RegionHeader*>(const_cast<std::byte*>(client.mapping_owner()->base()));
    std::thread hostile([&] {
        ASSERT_TRUE(parked_becomes(worker_pool_size()));
        store_release(h.last_frame_number, load_relaxed(h.last_frame_number) + 1000);
        futex_wake_all(&h.last_frame_number);
        EXPECT_TRUE(parked_becomes(0));
        for (int i = 0; i < 50; ++i) {  // and none goes back while the wait goes on
            std::this_thread::sleep_for(2ms);
            EXPECT_EQ(worker_pool_parked(), 0u);
        }
    });
    EXPECT_EQ(client.wait_for_frame(frame, within(500ms)), WaitResult::timeout);
    hostile.join();
    EXPECT_EQ(worker_pool_parked(), 0u);
    set_checksum_threads(before);
}

}  // namespace
}  // namespace zelk
