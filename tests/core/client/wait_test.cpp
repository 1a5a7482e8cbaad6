// The core wait for a frame, as a C++ program without Python uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <zelk_core/atomic.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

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

}  // namespace
}  // namespace zelk
