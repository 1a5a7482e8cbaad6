// A small pool of worker threads for the checksum of large inputs.
//
// The pool starts no thread until a job first asks for one, and makes more
// only when a job asks for more parts than it has.  Idle workers sleep on a
// futex; nothing spins while no job runs.  After fork() the child has no
// workers: it forgets the parent's pool and makes its own on first use.
// stop_worker_pool() joins the workers (the module calls it at interpreter
// exit); afterwards every job runs on its caller alone.
#pragma once

namespace zelk {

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

// Joins every worker; later jobs run on their caller alone.
void stop_worker_pool() noexcept;

// Workers alive in this process (for tests).
unsigned worker_pool_size() noexcept;

}  // namespace zelk
