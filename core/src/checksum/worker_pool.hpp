// A small pool of worker threads for the checksum of large inputs.
//
// The pool starts no thread until a job first asks for one, and makes more
// only when a job asks for more parts than it has.  Idle workers sleep on a
// futex, after looking for a next job for kIdleSpin; nothing spins longer
// while no job runs.  After fork() the child has no
// workers: it forgets the parent's pool and makes its own on first use.
// stop_worker_pool() joins the workers (the module calls it at interpreter
// exit); afterwards every job runs on its caller alone.
#pragma once

#include <sched.h>

#include <chrono>

#include "os/spin.hpp"

namespace zelk {

// The threads of a job move together, so what one waits for is usually
// microseconds away; but a thread that sleeps on a futex takes 50 to 100 us
// to run again once woken (measured on a shared virtual machine), several
// times per job once threads start to sleep.  So a wait inside a job spins
// this long before it sleeps.
inline constexpr std::chrono::microseconds kJobSpin{500};

// Calls ready() until it returns true (then returns true) or kJobSpin has
// passed (then false).  The clock is read once per 64 tries.
template <typename Ready>
bool spin_in_job(Ready ready) noexcept {
    std::chrono::steady_clock::time_point give_up{};
    for (unsigned tries = 0;; ++tries) {
        if (ready()) return true;
        if (tries < 4096) {
            cpu_pause();
            continue;
        }
        // After the first tens of microseconds: the thread waited for may
        // share this CPU (the scheduler put woken workers together), so
        // let it run.
        sched_yield();
        const auto now = std::chrono::steady_clock::now();
        if (tries == 4096) {
            give_up = now + kJobSpin;
        } else if (now >= give_up) {
            return false;
        }
    }
}

// A worker done with its part looks for the next job before it sleeps:
// large checksums often come back to back (the streams of a frame, the frames
// of a burst, a frame hashed by its publisher while its reader checks the one
// before), and a sleeping worker takes 50 to 500 us to wake on a virtual
// machine, as long as 8 threads take over 4 MiB.  It looks for twice as long
// as its last job took, within these bounds, so that the CPU it spends
// looking stays within twice what it spends working.
inline constexpr std::chrono::microseconds kIdleSpinMin{100};
inline constexpr std::chrono::microseconds kIdleSpinMax{2000};

// Calls ready() until it returns true (then returns true) or `spin` has
// passed (then false), pausing between tries; the clock is read once per 64.
// After kIdleSpinMin it also yields then, so that a thread waiting for this
// CPU (the workers of another process hashing the frame just published) runs.
template <typename Ready>
bool spin_while_idle(Ready ready, std::chrono::steady_clock::duration spin) noexcept {
    const auto now = std::chrono::steady_clock::now();
    const auto give_up = now + spin;
    const auto polite = now + kIdleSpinMin;
    for (unsigned tries = 1;; ++tries) {
        if (ready()) return true;
        cpu_pause();
        if (tries % 64 == 0) {
            const auto t = std::chrono::steady_clock::now();
            if (t >= give_up) return false;
            if (t >= polite) sched_yield();
        }
    }
}

// A job's part `part` of `parts`.  All parts of a job run at the same time,
// each on its own thread, so the parts may wait for one another.
using PoolJob = void (*)(void* ctx, unsigned part, unsigned parts);

// Runs job(ctx, i, parts) for every i < parts: part 0 on the calling thread,
// the others on workers, and returns once all have returned.  `parts` may
// come out smaller than asked (fewer workers could be made); it is at least
// 2.  Returns false without running anything when the pool is busy with
// another caller's job, has been stopped, or could not make a single worker:
// the caller then does the work alone.
bool run_on_worker_pool(unsigned& parts, PoolJob job, void* ctx) noexcept;

// Says that no job is due for a while (a thread of this process goes to
// sleep until a large frame arrives): workers looking for a next job (see
// kIdleSpinMin) stop looking and sleep.  Cheap: one atomic add.
void worker_pool_idle_hint() noexcept;

// Joins every worker; later jobs run on their caller alone.
void stop_worker_pool() noexcept;

// Workers alive in this process (for tests).
unsigned worker_pool_size() noexcept;

}  // namespace zelk
