#include "worker_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {
namespace {

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

struct alignas(64) Worker {
    std::atomic<uint32_t> go{0};  // bumped once per job for this worker, and to stop it
    std::thread thread;
};

struct Pool {
    // Written by the caller before it bumps `go`, read by workers after.
    PoolJob job = nullptr;
    void* ctx = nullptr;
    unsigned parts = 0;
    bool stopping = false;
    alignas(64) std::atomic<uint32_t> pending{0};  // parts still running on workers
    std::vector<std::unique_ptr<Worker>> workers;

    void work(Worker& me, unsigned index) noexcept {
        uint32_t seen = 0;
        for (;;) {
            uint32_t now;
            // acquire: pairs with the caller's release of `go`; job, ctx,
            // parts and stopping are then visible.
            while ((now = me.go.load(std::memory_order_acquire)) == seen) futex_wait(me.go, seen);
            seen = now;
            if (stopping) return;
            job(ctx, index + 1, parts);
            // acq_rel: the caller's acquire of pending sees this part's writes;
            // the last part wakes the caller.
            if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(pending, 1);
        }
    }

    // Starts workers up to `count`, with every signal blocked in them (the
    // process's signals stay with its own threads).  Returns how many run.
    unsigned grow(unsigned count) noexcept {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            while (workers.size() < count) {
                workers.push_back(std::make_unique<Worker>());
                Worker* w = workers.back().get();
                const unsigned index = static_cast<unsigned>(workers.size() - 1);
                try {
                    w->thread = std::thread([this, w, index] { work(*w, index); });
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

    void run(unsigned parts_, PoolJob job_, void* ctx_) noexcept {
        job = job_;
        ctx = ctx_;
        parts = parts_;
        // relaxed: published to the workers by the release of `go` below.
        pending.store(parts - 1, std::memory_order_relaxed);
        for (unsigned i = 0; i + 1 < parts; ++i) {
            // release: the worker's acquire of `go` sees job, ctx and parts.
            workers[i]->go.fetch_add(1, std::memory_order_release);
            futex_wake(workers[i]->go, 1);
        }
        job(ctx, 0, parts);
        // The parts end at about the same time: look a while before sleeping.
        // acquire: pairs with the workers' decrements, so their writes are seen.
        for (int spin = 0; spin < 4000; ++spin) {
            if (pending.load(std::memory_order_acquire) == 0) return;
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
        uint32_t left;
        while ((left = pending.load(std::memory_order_acquire)) != 0) futex_wait(pending, left);
    }

    void stop() noexcept {
        stopping = true;
        for (auto& w : workers) {
            // release: the worker's acquire of `go` sees `stopping`.
            w->go.fetch_add(1, std::memory_order_release);
            futex_wake(w->go, 1);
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
    g_lock->unlock();
}

void register_fork_handlers() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

bool run_on_worker_pool(unsigned& parts, PoolJob job, void* ctx) noexcept {
    if (parts < 2) return false;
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

}  // namespace zelk
