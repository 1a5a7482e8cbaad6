// What a consumer learns of its publisher's life, and what it is handed
// once that publisher has died.
#include <gtest/gtest.h>

#include <cstring>
#include <zelk_core/client.hpp>
#include <zelk_core/server.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

using testing::TestRegionName;

void publish(Server& server, const char* text) {
    FrameHandle f = server.begin_frame();
    ASSERT_TRUE(server.append_stream(f, 1, text, std::strlen(text), 1));
    ASSERT_TRUE(server.publish_frame(f, 0.0));
}

WaitOptions at_once() {
    WaitOptions o;
    o.timeout_ns = 0;
    return o;
}

TEST(ClientLiveness, ALastFramePassedOverIsNotWaitedFor) {
    TestRegionName name;
    Server server;
    ASSERT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
    publish(server, "last");
    server.destroy();  // the name and the last frame stay

    Client client;
    ASSERT_TRUE(client.open(name.str()));
    EXPECT_FALSE(client.publisher_alive());
    EXPECT_EQ(client.last_error().error, Reason::no_publisher);
    client.pass_over_latest();
    FrameView frame;
    EXPECT_EQ(client.wait_for_frame(frame, at_once()), WaitResult::timeout);
    EXPECT_TRUE(client.read_latest_frame(frame));  // still there to read on purpose

    Server again;  // takes the region over as it stands, frames and all
    ASSERT_TRUE(again.resume(ServerConfig{.name = name.str()}, {}));
    EXPECT_TRUE(client.publisher_alive());
    EXPECT_EQ(client.wait_for_frame(frame, at_once()), WaitResult::timeout);
    publish(again, "next");
    ASSERT_EQ(client.wait_for_frame(frame, at_once()), WaitResult::frame);
    EXPECT_EQ(frame.frame_id, 2u);
}

}  // namespace
}  // namespace zelk
