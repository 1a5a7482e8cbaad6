// The checksum workers asleep on a word that a waiting thread watches: they
// go to it, wake with the publication, leave it when the watch ends, and
// still serve every job meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "checksum.hpp"
#include "futex.hpp"
#include "worker_pool.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Three workers, made by a first large checksum, and a word to watch.
struct Pool {
    unsigned before = set_checksum_threads(4);
    std::vector<unsigned char> data = bytes(size_t{1} << 20);
    uint64_t sum = fnv1a64_plain(data.data(), data.size());
    alignas(4) uint32_t word = 7;
    int owner = 0;

    Pool() { EXPECT_EQ(fnv1a64(data.data(), data.size()), sum); }
    ~Pool() {
        end_worker_pool_watch(&owner);
        set_checksum_threads(before);
    }
    static std::vector<unsigned char> bytes(size_t n) {
        std::mt19937_64 rng(n);
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = static_cast<unsigned char>(rng());
        return v;
    }
    bool hashes_right() const { return fnv1a64(data.data(), data.size()) == sum; }
};

// True once worker_pool_parked() == n, within 10 s.
bool parked_becomes(unsigned n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (worker_pool_parked() != n) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

TEST(PoolWatch, WorkersWakeWithThePublicationAndServeTheJob) {
    Pool p;
    const unsigned workers = worker_pool_size();
    ASSERT_GE(workers, 1u);
    ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, p.word));
    ASSERT_TRUE(parked_becomes(workers)) << worker_pool_parked() << " of " << workers;
    // A publication: the store, then the wake-up of everyone on the word.
    std::atomic_ref<uint32_t>(p.word).store(8, std::memory_order_release);
    futex_wake_all(&p.word);
    EXPECT_TRUE(parked_becomes(0));
    end_worker_pool_watch(&p.owner);
    EXPECT_TRUE(p.hashes_right());
}

TEST(PoolWatch, EndWithoutPublicationTakesEveryWorkerOffTheWord) {
    Pool p;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, p.word));
        if (round % 2 == 0) ASSERT_TRUE(parked_becomes(worker_pool_size()));
        end_worker_pool_watch(&p.owner);
        // Checked at once: the caller may unmap the word now.
        ASSERT_EQ(worker_pool_parked(), 0u) << "round " << round;
        EXPECT_TRUE(p.hashes_right());
    }
}

// A job of another thread, while the workers sleep on the word of a wait
// that goes on: it gets them, and the right sum.
TEST(PoolWatch, JobsOfOtherThreadsRunDuringAWatch) {
    Pool p;
    ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, p.word));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(parked_becomes(worker_pool_size()));
        std::thread other([&] { EXPECT_TRUE(p.hashes_right()); });
        other.join();
    }
    end_worker_pool_watch(&p.owner);
    EXPECT_EQ(worker_pool_parked(), 0u);
}

TEST(PoolWatch, OneOwnerAtATimeAndOneWordPerOwner) {
    Pool p;
    int other = 0;
    alignas(4) uint32_t second = 0;
    ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, 7));
    EXPECT_TRUE(watch_on_worker_pool(&p.owner, &p.word, 8));  // moves to a new value
    EXPECT_FALSE(watch_on_worker_pool(&other, &p.word, 8));
    EXPECT_FALSE(watch_on_worker_pool(&p.owner, &second, 0));
    end_worker_pool_watch(&other);  // not the owner: nothing
    end_worker_pool_watch(&p.owner);
    EXPECT_TRUE(watch_on_worker_pool(&other, &second, 0));
    end_worker_pool_watch(&other);
    EXPECT_EQ(worker_pool_parked(), 0u);
}

TEST(PoolWatch, ForkedChildStartsWithoutTheParentsWatch) {
    Pool p;
    ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, p.word));
    ASSERT_TRUE(parked_becomes(worker_pool_size()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int mine = 0;
        const bool fresh = worker_pool_parked() == 0 && watch_on_worker_pool(&mine, &p.word, 7);
        end_worker_pool_watch(&mine);
        _exit(fresh && p.hashes_right() && worker_pool_parked() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The workers stop (as at interpreter exit) while they sleep on a word.
TEST(PoolWatch, StopJoinsWorkersAsleepOnTheWord) {
    Pool p;
    ASSERT_TRUE(watch_on_worker_pool(&p.owner, &p.word, p.word));
    ASSERT_TRUE(parked_becomes(worker_pool_size()));
    stop_worker_pool();
    EXPECT_EQ(worker_pool_size(), 0u);
    EXPECT_EQ(worker_pool_parked(), 0u);
    end_worker_pool_watch(&p.owner);
    EXPECT_TRUE(p.hashes_right());  // on the caller alone now
}

}  // namespace
}  // namespace zelk
