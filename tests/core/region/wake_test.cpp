// The wake-up tree over the region's wake word, with real processes: every
// sleeper is woken by a wake-up (none by the end of its slice), however many
// there are, and consumers killed at each step of the pass-on leave the
// others woken, by the tree or by their own bounded re-check.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <zelk_core/atomic.hpp>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/server.hpp>
#include <zelk_core/wake.hpp>

#include "test_region.hpp"

namespace zelk {
namespace {

using testing::TestRegionName;

// Far longer than any wake-up takes: a sleep that lasts it was not woken.
constexpr uint64_t kLongSliceNs = 3'000'000'000;

// Where the children say how far they are, in memory shared with them.
struct Board {
    std::atomic<uint32_t> about_to_sleep{0};
};

// Where a sleeper dies: never, asleep (killed by the test), right after a
// wake-up ends its sleep, or right after it passed the wake-up on.
enum class Step { never, asleep, woken, passed_on };

// A consumer as the format guide describes it, with a long slice: counted
// in waiting_consumers, asleep on the wake word with the number it saw, the
// wake-up passed on when the sleep ends.  Returns how many of its `rounds`
// sleeps ended only with the slice.
int sleep_rounds(RegionHeader& h, Board& board, int rounds, Step die_at) {
    int missed = 0;
    for (int r = 0; r < rounds; ++r) {
        fetch_add_seq_cst(h.waiting_consumers, 1u);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint32_t seen = load_relaxed(*wake_word(h));
        board.about_to_sleep.fetch_add(1);
        for (;;) {
            const uint64_t start = steady_now_ns();
            sleep_on_wake_word(wake_word(h), seen, kLongSliceNs);
            if (die_at == Step::woken) ::raise(SIGKILL);
            const bool moved = pass_wake_on(wake_word(h), seen);
            if (die_at == Step::passed_on) ::raise(SIGKILL);
            if (!moved) continue;  // a spurious wake-up, or the slice alone
            if (steady_now_ns() - start >= kLongSliceNs) ++missed;
            break;
        }
        fetch_sub_seq_cst(h.waiting_consumers, 1u);
    }
    return missed;
}

// The state letter of a process in /proc: 'S' while it sleeps.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

bool eventually(const std::function<bool()>& condition) {
    const uint64_t give_up = steady_now_ns() + 10'000'000'000;
    while (!condition()) {
        if (steady_now_ns() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A publisher, a board shared with its children, and the children, which
// are killed and collected whatever the test's outcome.
struct Family {
    TestRegionName name;
    Server server;
    Board* board = nullptr;
    RegionHeader* header = nullptr;
    std::vector<pid_t> children;

    Family() {
        EXPECT_TRUE(server.create(ServerConfig{.name = name.str()}, {}));
        void* shared = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        board = new (shared) Board;
        // The publisher's own mapping, inherited by every child.
        header = reinterpret_cast<RegionHeader*>(server.mapping_owner()->base());
    }
    ~Family() {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        ::munmap(board, sizeof(Board));
    }
    pid_t spawn(const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(body());
        children.push_back(pid);
        return pid;
    }
    void publish() {
        FrameHandle f = server.begin_frame();
        const char text[] = "frame";
        ASSERT_TRUE(server.append_stream(f, 1, text, sizeof text, 1));
        ASSERT_TRUE(server.publish_frame(f, 0.0));
    }
    // Until `count` children said they go to sleep and `pids` sleep; then a
    // little longer, for the last of them to be queued on the word.
    bool asleep(uint32_t count, const std::vector<pid_t>& pids) {
        const bool ok = eventually([&] {
            if (board->about_to_sleep.load() < count) return false;
            for (pid_t pid : pids)
                if (state_of(pid) != 'S') return false;
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ok;
    }
    // The exit status of `pid`, -signal when a signal ended it.
    int status_of(pid_t pid) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1000;
        std::erase(children, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

TEST(WakeTree, EverySleeperIsWokenByAWakeUpNotItsSlice) {
    Family family;
    constexpr int kSleepers = 24;
    constexpr int kRounds = 8;
    std::vector<pid_t> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.push_back(family.spawn(
            [&] { return sleep_rounds(*family.header, *family.board, kRounds, Step::never); }));
    for (int r = 1; r <= kRounds; ++r) {
        ASSERT_TRUE(family.asleep(kSleepers * r, sleepers)) << "round " << r;
        family.publish();
    }
    for (pid_t pid : sleepers) EXPECT_EQ(family.status_of(pid), 0) << "sleeps not woken";
}

struct KillCase {
    const char* name;
    Step step;
};

class KilledPasser : public ::testing::TestWithParam<KillCase> {};

// The first sleepers on the word are the ones the publisher wakes; they die
// at the step of the row.  Sleepers queued behind them are still woken by a
// wake-up when the dead had passed it on (or died before they were woken),
// and otherwise by the bounded re-check of their own wait.
TEST_P(KilledPasser, OthersStillGetTheFrame) {
    const Step step = GetParam().step;
    Family family;
    std::vector<pid_t> first;
    for (uint32_t i = 0; i < kPublisherWakes; ++i)
        first.push_back(
            family.spawn([&] { return sleep_rounds(*family.header, *family.board, 1, step); }));
    ASSERT_TRUE(family.asleep(kPublisherWakes, first));

    constexpr int kOthers = 10;
    // Nobody passes the wake-up on when the first die right after theirs:
    // the others are real waits then, which re-check at the end of a slice.
    const bool re_check = step == Step::woken;
    std::vector<pid_t> others;
    for (int i = 0; i < kOthers; ++i)
        others.push_back(family.spawn([&] {
            if (!re_check) return sleep_rounds(*family.header, *family.board, 1, Step::never);
            Client client;
            if (!client.open(family.name.str())) return 10;
            family.board->about_to_sleep.fetch_add(1);
            FrameView frame;
            WaitOptions options;
            options.timeout_ns = 10'000'000'000;
            return client.wait_for_frame(frame, options) == WaitResult::frame ? 0 : 11;
        }));
    ASSERT_TRUE(family.asleep(kPublisherWakes + kOthers, others));
    if (re_check) {
        ASSERT_TRUE(eventually([&] {
            return load_relaxed(family.header->waiting_consumers) >= kPublisherWakes + kOthers;
        }));
    }
    // Gone before the publication: a sleeper killed at the moment of it is
    // still queued until its process leaves the sleep, and takes a wake-up
    // as one killed right after it would (the `woken` row).
    if (step == Step::asleep) {
        for (pid_t pid : first) {
            ::kill(pid, SIGKILL);
            EXPECT_EQ(family.status_of(pid), -SIGKILL);
        }
    }
    family.publish();

    if (step != Step::asleep) {
        for (pid_t pid : first)
            EXPECT_EQ(family.status_of(pid), step == Step::never ? 0 : -SIGKILL);
    }
    for (pid_t pid : others) EXPECT_EQ(family.status_of(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledPasser,
                         ::testing::Values(KillCase{"none", Step::never},
                                           KillCase{"asleep", Step::asleep},
                                           KillCase{"woken", Step::woken},
                                           KillCase{"passed_on", Step::passed_on}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk
