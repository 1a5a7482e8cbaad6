#include "worker_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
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

#include "futex.hpp"

namespace zelk {
namespace {

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected,
                const timespec* timeout = nullptr) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

struct Worker {
    std::thread thread;
};

// The watch of a thread that sleeps on a word of shared memory until what it
// will hash on the pool arrives (see watch_on_worker_pool).  One per process,
// never destroyed; a forked child makes its own.
struct Watch {
    std::mutex lock;  // guards owner, word and expected, and every wake-up through word
    const void* owner = nullptr;
    const uint32_t* word = nullptr;  // null: no watch
    uint32_t expected = 0;
    // Bumped whenever the watch begins, moves to another value or ends: a
    // worker that found the word moved on does not sleep on it again until
    // then.  Relaxed reads outside the lock only end a worker's idle look.
    std::atomic<uint32_t> epoch{0};
    // Workers from their decision to sleep on the word to their return from
    // that sleep: the watch ends only once none is left.
    std::atomic<unsigned> parked{0};

    // Wakes the workers that sleep on the word, if there is a watch.
    void wake_parked() noexcept {
        std::lock_guard<std::mutex> hold(lock);
        if (word != nullptr) futex_wake_group(word, FutexGroup::workers);
    }
};
Watch* g_watch = new Watch;

// A worker's sleep on the watched word.
enum class Park {
    none,   // no watch to sleep on: nothing done
    woken,  // woken, most likely by the publication watched for
    again,  // slept out its time, or found the job first: may sleep on it again
};

// A sleep on the watched word lasts at most this long, in case a wake-up
// meant for it came just before it went to sleep.
constexpr uint64_t kParkedAtMostNs = 100'000'000;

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
    std::chrono::steady_clock::time_point posted_at;  // when the caller started the job
    std::atomic<bool> stopping{false};
    // Bits 8 and up count jobs (and the stop), bits 0-7 are the job's parts:
    // a worker not in the job learns it from the word alone and never reads
    // fields that a next job may be writing.  One FUTEX_WAKE starts every
    // worker, much sooner than one wake each (a few microseconds apiece).
    alignas(64) std::atomic<uint32_t> generation{0};
    alignas(64) std::atomic<uint32_t> pending{0};  // parts still running on workers
    std::atomic<unsigned> sleeping{0};             // workers asleep on `generation`
    CpuClaims cpus;
    std::vector<std::unique_ptr<Worker>> workers;

    // Sleeps on the watched word, if there is a watch that this worker has
    // not found moved on (`done` is the epoch it last did).
    Park park(uint32_t seen, uint32_t& done) noexcept {
        Watch& w = *g_watch;
        const uint32_t* word;
        uint32_t expected, epoch;
        {
            std::lock_guard<std::mutex> hold(w.lock);
            // relaxed: written under the lock.
            epoch = w.epoch.load(std::memory_order_relaxed);
            if (w.word == nullptr || epoch == done) return Park::none;
            word = w.word;
            expected = w.expected;
            // seq_cst: ordered before the look at `generation` below, as
            // run() orders its post before its look at the count.
            w.parked.fetch_add(1, std::memory_order_seq_cst);
        }
        Park result = Park::again;
        if (generation.load(std::memory_order_seq_cst) == seen) {
            switch (futex_sleep(word, expected, kParkedAtMostNs, FutexGroup::workers)) {
                case FutexEnd::woken: result = Park::woken; break;
                case FutexEnd::timeout: break;
                default: done = epoch;  // moved on: the job follows, or the watch moves
            }
        }
        // release: end_worker_pool_watch() sees this worker gone from the word.
        w.parked.fetch_sub(1, std::memory_order_release);
        return result;
    }

    void work(unsigned index, uint32_t seen) noexcept {
        std::chrono::steady_clock::duration spin = kIdleSpinMin;
        uint32_t done = g_watch->epoch.load(std::memory_order_relaxed);
        bool look = true;  // look for a next job a while before sleeping
        for (;;) {
            uint32_t now;
            // acquire: pairs with the caller's release of `generation`; job,
            // ctx, parts and stopping are then visible.
            auto posted = [&] { return generation.load(std::memory_order_acquire) != seen; };
            if (look) {
                // A watch that begins ends the look: its job comes only once
                // the word watched moves on, and wakes the workers then.
                const uint32_t epoch = g_watch->epoch.load(std::memory_order_relaxed);
                spin_while_idle(
                    [&] {
                        return posted() || g_watch->epoch.load(std::memory_order_relaxed) != epoch;
                    },
                    spin);
            }
            look = true;
            while (!posted()) {
                const Park parked = park(seen, done);
                if (parked == Park::woken) {
                    // The caller's job follows its own wake-up.
                    spin_while_idle(posted, spin);
                } else if (parked == Park::none) {
                    // relaxed: a hint for watch_on_worker_pool(), which may
                    // miss a worker about to sleep (it then sleeps here).
                    sleeping.fetch_add(1, std::memory_order_relaxed);
                    futex_wait(generation, seen);
                    sleeping.fetch_sub(1, std::memory_order_relaxed);
                }
            }
            seen = now = generation.load(std::memory_order_acquire);
            // relaxed: set before the bump of `generation` that woke us.
            if (stopping.load(std::memory_order_relaxed)) return;
            const unsigned parts = now & 0xFF;
            if (parts == 0) {  // no job: a watch began, sleep on its word at once
                look = false;
                continue;
            }
            if (index + 1 >= parts) continue;  // a job of fewer parts
            if (!cpus.claim()) cpus.move_to_a_free_cpu();
            const auto started = posted_at;
            job(ctx, index + 1, parts);
            // Timed from the job's start, not this part's: a worker slow to
            // wake did little of the job, yet should be awake for the next.
            spin = std::clamp<std::chrono::steady_clock::duration>(
                2 * (std::chrono::steady_clock::now() - started), kIdleSpinMin, kIdleSpinMax);
            // acq_rel: the caller's acquire of pending sees this part's writes;
            // the last part wakes the caller.
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(pending, 1);
        }
    }

    // Wakes the workers asleep on `generation` (none runs a job: the caller
    // holds the pool's lock) so that they sleep on a watched word instead.
    void nudge() noexcept {
        // relaxed: see `sleeping`.
        if (sleeping.load(std::memory_order_relaxed) == 0) return;
        // release: as in run(); no part count, so no worker takes it for a job.
        const uint32_t count = (generation.load(std::memory_order_relaxed) >> 8) + 1;
        generation.store(count << 8, std::memory_order_release);
        futex_wake(generation, INT_MAX);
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
        posted_at = std::chrono::steady_clock::now();
        // relaxed: published to the workers by the release of `generation` below.
        pending.store(parts - 1, std::memory_order_relaxed);
        cpus.clear();
        cpus.claim();
        // seq_cst (a release and more): the workers' acquire of `generation`
        // sees job and ctx, and the look at the parked count below comes
        // after it, as a parking worker counts itself before it looks.
        const uint32_t count = (generation.load(std::memory_order_relaxed) >> 8) + 1;
        generation.store(count << 8 | parts, std::memory_order_seq_cst);
        futex_wake(generation, INT_MAX);
        // Workers asleep beside a waiting thread of this process: another
        // caller's job (or a wait that found its frame before they woke).
        if (g_watch->parked.load(std::memory_order_seq_cst) != 0) g_watch->wake_parked();
        job(ctx, 0, parts);
        // The parts end at about the same time: look a while before sleeping.
        // acquire: pairs with the workers' decrements, so their writes are seen.
        if (spin_in_job([&] { return pending.load(std::memory_order_acquire) == 0; })) return;
        // A parked worker that went to sleep just after the wake-up above
        // is woken again at every millisecond.
        constexpr timespec kMillisecond{0, 1'000'000};
        uint32_t left;
        while ((left = pending.load(std::memory_order_acquire)) != 0) {
            futex_wait(pending, left, &kMillisecond);
            // relaxed: only decides whether to wake again.
            if (g_watch->parked.load(std::memory_order_relaxed) != 0) g_watch->wake_parked();
        }
    }

    void stop() noexcept {
        // relaxed: published by the release of `generation` below.
        stopping.store(true, std::memory_order_relaxed);
        // seq_cst: the workers' acquire of `generation` sees `stopping`, and
        // the look at the parked count comes after, as in run().
        generation.fetch_add(1 << 8, std::memory_order_seq_cst);
        futex_wake(generation, INT_MAX);
        // relaxed: a worker gone from the word has seen the stop.
        while (g_watch->parked.load(std::memory_order_relaxed) != 0) {
            g_watch->wake_parked();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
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
    // Nor are the parent's waits: a new watch, the old one leaked for its
    // lock, which a thread of the parent may have held.
    g_watch = new Watch;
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

bool watch_on_worker_pool(const void* owner, const uint32_t* word, uint32_t expected) noexcept {
    Watch& w = *g_watch;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (w.owner != nullptr && (w.owner != owner || w.word != word)) return false;
        if (w.owner == owner && w.expected == expected) return true;
        w.owner = owner;
        w.word = word;
        w.expected = expected;
        // relaxed: under the lock; the workers' relaxed reads are hints.
        w.epoch.fetch_add(1, std::memory_order_relaxed);
    }
    // Workers asleep on the pool's own word learn of the watch only when
    // woken; a job running means they are awake, and see it when it ends.
    std::unique_lock<std::mutex> lock(*g_lock, std::try_to_lock);
    if (lock.owns_lock() && g_pool != nullptr) g_pool->nudge();
    return true;
}

void end_worker_pool_watch(const void* owner) noexcept {
    Watch& w = *g_watch;
    const uint32_t* word;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (w.owner != owner) return;
        word = w.word;
        w.owner = nullptr;
        w.word = nullptr;
        // relaxed: as in watch_on_worker_pool().
        w.epoch.fetch_add(1, std::memory_order_relaxed);
    }
    // The caller may unmap the word next: no worker may be left asleep on it.
    // Those woken with the caller (by the publication) go within microseconds;
    // the others are woken here, again until they have gone (one may have
    // been about to sleep when the first call came).
    // acquire: pairs with the workers' release as they leave the word.
    for (unsigned i = 0; w.parked.load(std::memory_order_acquire) != 0; ++i) {
        if (i % 256 == 0) futex_wake_group(word, FutexGroup::workers);
        if (i < 4096) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
}

unsigned worker_pool_parked() noexcept {
    // relaxed: for tests, which look once things have settled.
    return g_watch->parked.load(std::memory_order_relaxed);
}

}  // namespace zelk
