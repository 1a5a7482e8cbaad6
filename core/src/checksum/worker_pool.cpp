#include "checksum/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/futex.hpp"

namespace zelk {
namespace {

struct Worker {
    std::thread thread;
};

// Bumped by every worker_pool_idle_hint(): a worker looking for a next job
// stops looking when it changes.
std::atomic<uint32_t> g_idle_hints{0};

// The CPUs the threads of the running job are on, one bit each.  After a
// long sleep, the scheduler often wakes a worker on the CPU of the thread that
// woke it, which goes on with its own part: the two then share one CPU for
// the job, and the parts that wait for them stall.  A worker that finds its
// CPU taken moves to a free one.
class CpuClaims {
public:
    void clear() noexcept {
        // relaxed: published to the workers by the release of the job's word.
        for (auto& w : bits_) w.store(0, std::memory_order_relaxed);
    }
    // Marks the calling thread's CPU as taken; false if it already was.
    bool claim() noexcept {
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu >= kCpus) return true;
        const uint64_t bit = uint64_t{1} << (cpu % 64);
        // relaxed: a hint for placement, ordered with nothing else.
        return (bits_[cpu / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    }
    // Moves the calling thread to a CPU it may run on that no thread of the
    // job has claimed, if there is one, and claims it.
    void move_to_a_free_cpu() noexcept {
        cpu_set_t allowed, free_cpus;
        if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return;
        free_cpus = allowed;
        for (int cpu = 0; cpu < kCpus; ++cpu) {
            // relaxed: as in claim().
            if (bits_[cpu / 64].load(std::memory_order_relaxed) >> (cpu % 64) & 1) {
                CPU_CLR(cpu, &free_cpus);
            }
        }
        if (CPU_COUNT(&free_cpus) == 0) return;
        // Narrowing the mask moves the thread at once; widening it again
        // leaves it where it is.
        if (pthread_setaffinity_np(pthread_self(), sizeof free_cpus, &free_cpus) != 0) return;
        pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
        claim();
    }

private:
    static constexpr int kCpus = CPU_SETSIZE;
    std::atomic<uint64_t> bits_[kCpus / 64] = {};
};

struct Pool {
    // Written by the caller before it bumps `generation`, read by the
    // workers of the job after (before their part ends); the caller changes
    // them only once those workers are done with them.
    PoolJob job = nullptr;
    void* ctx = nullptr;
    std::chrono::steady_clock::time_point posted;  // when the caller started the job
    std::atomic<bool> stopping{false};
    // Bits 8 and up count jobs (and the stop), bits 0-7 are the job's parts:
    // a worker not in the job learns it from the word alone and never reads
    // fields that a next job may be writing.  One FUTEX_WAKE starts every
    // worker, much sooner than one wake each (a few microseconds apiece).
    alignas(64) std::atomic<uint32_t> generation{0};
    alignas(64) std::atomic<uint32_t> pending{0};  // parts still running on workers
    CpuClaims cpus;
    std::vector<std::unique_ptr<Worker>> workers;

    void work(unsigned index, uint32_t seen) noexcept {
        std::chrono::steady_clock::duration spin = kIdleSpinMin;
        // relaxed: a hint; the look ends either way.
        uint32_t hints = g_idle_hints.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t now;
            // acquire: pairs with the caller's release of `generation`; job,
            // ctx, parts and stopping are then visible.
            spin_while_idle(
                [&] {
                    return generation.load(std::memory_order_acquire) != seen ||
                           g_idle_hints.load(std::memory_order_relaxed) != hints;
                },
                spin);
            while ((now = generation.load(std::memory_order_acquire)) == seen) {
                private_futex_wait(generation, seen);
            }
            seen = now;
            // relaxed: set before the bump of `generation` that woke us.
            if (stopping.load(std::memory_order_relaxed)) return;
            const unsigned parts = now & 0xFF;
            if (index + 1 >= parts) continue;  // a job of fewer parts
            if (!cpus.claim()) cpus.move_to_a_free_cpu();
            // A hint given from here on, while the job runs, or as soon as
            // its caller has it back, ends the look after it.
            // relaxed: as above.
            hints = g_idle_hints.load(std::memory_order_relaxed);
            const auto started = posted;
            job(ctx, index + 1, parts);
            // Timed from the job's start, not this part's: a worker slow to
            // wake did little of the job, yet should be awake for the next.
            spin = std::clamp<std::chrono::steady_clock::duration>(
                2 * (std::chrono::steady_clock::now() - started), kIdleSpinMin, kIdleSpinMax);
            // acq_rel: the caller's acquire of pending sees this part's writes;
            // the last part wakes the caller.
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
                private_futex_wake(pending, 1);
        }
    }

    // Starts workers up to `count`, with every signal blocked in them but the
    // faults (the process's signals stay with its own threads).  Returns how many run.
    unsigned grow(unsigned count) noexcept {
        sigset_t all, old;
        sigfillset(&all);
        // Except the faults the workers' own instructions raise: a blocked
        // one ends the process, and the SIGBUS of a region cut short under a
        // checksum is for the fault guard to repair in the faulting thread.
        for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            while (workers.size() < count) {
                workers.push_back(std::make_unique<Worker>());
                Worker* w = workers.back().get();
                const unsigned index = static_cast<unsigned>(workers.size() - 1);
                // relaxed: no job runs while the pool grows (the caller holds
                // the pool's lock); the thread starts from the current value.
                const uint32_t seen = generation.load(std::memory_order_relaxed);
                try {
                    w->thread = std::thread([this, index, seen] { work(index, seen); });
                } catch (...) {
                    workers.pop_back();
                    break;
                }
            }
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return static_cast<unsigned>(workers.size());
    }

    void run(unsigned parts, PoolJob job_, void* ctx_) noexcept {
        job = job_;
        ctx = ctx_;
        posted = std::chrono::steady_clock::now();
        // relaxed: published to the workers by the release of `generation` below.
        pending.store(parts - 1, std::memory_order_relaxed);
        cpus.clear();
        cpus.claim();
        // release: the workers' acquire of `generation` sees job and ctx.
        const uint32_t count = (generation.load(std::memory_order_relaxed) >> 8) + 1;
        generation.store(count << 8 | parts, std::memory_order_release);
        private_futex_wake(generation, INT_MAX);
        job(ctx, 0, parts);
        // The parts end at about the same time: look a while before sleeping.
        // acquire: pairs with the workers' decrements, so their writes are seen.
        if (spin_in_job([&] { return pending.load(std::memory_order_acquire) == 0; })) return;
        uint32_t left;
        while ((left = pending.load(std::memory_order_acquire)) != 0)
            private_futex_wait(pending, left);
    }

    void stop() noexcept {
        // relaxed: published by the release of `generation` below.
        stopping.store(true, std::memory_order_relaxed);
        // release: the workers' acquire of `generation` sees `stopping`.
        generation.fetch_add(1 << 8, std::memory_order_release);
        private_futex_wake(generation, INT_MAX);
        for (auto& w : workers) w->thread.join();
        workers.clear();
    }
};

// The pool of this process and the lock of its one caller at a time.  Never
// destroyed: threads still asleep at exit must not meet destructors.  A
// forked child replaces them, since the parent's workers do not exist there.
std::mutex* g_lock = new std::mutex;
Pool* g_pool = nullptr;
bool g_stopped = false;

void before_fork() noexcept { g_lock->lock(); }
void after_fork_in_parent() noexcept { g_lock->unlock(); }
void after_fork_in_child() noexcept {
    // The parent's Pool is abandoned (its threads are not in the child); its
    // memory is leaked on purpose, as running destructors on it would join
    // threads that do not exist.
    g_pool = nullptr;
    g_lock->unlock();
}

void register_fork_handlers() noexcept {
    static std::once_flag once;
    std::call_once(once,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

bool run_on_worker_pool(unsigned& parts, PoolJob job, void* ctx) noexcept {
    if (parts < 2) return false;
    if (parts > 255) parts = 255;  // as many as the job word holds
    register_fork_handlers();
    std::unique_lock<std::mutex> lock(*g_lock, std::try_to_lock);
    if (!lock.owns_lock() || g_stopped) return false;
    if (g_pool == nullptr) {
        try {
            g_pool = new Pool;
        } catch (...) {
            return false;
        }
    }
    const unsigned workers = g_pool->grow(parts - 1);
    if (workers == 0) return false;
    if (parts > workers + 1) parts = workers + 1;
    g_pool->run(parts, job, ctx);
    return true;
}

void stop_worker_pool() noexcept {
    std::lock_guard<std::mutex> lock(*g_lock);
    g_stopped = true;
    if (g_pool != nullptr) {
        g_pool->stop();
        delete g_pool;
        g_pool = nullptr;
    }
}

unsigned worker_pool_size() noexcept {
    std::lock_guard<std::mutex> lock(*g_lock);
    return g_pool == nullptr ? 0 : static_cast<unsigned>(g_pool->workers.size());
}

void worker_pool_idle_hint() noexcept {
    // relaxed: ordered with nothing; the workers only notice the change.
    g_idle_hints.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zelk
