// Calls on one object from several Python threads, and the interpreter lock
// let go during long work.
//
// Every method of a wrapper holds the wrapper's CallLock for the whole call,
// so calls on one object never overlap, even while one of them runs without
// the interpreter lock (a long checksum, a wait for a frame).  The lock is
// taken without ever blocking while holding the interpreter lock: a thread
// that finds the object busy lets go of the interpreter lock until it gets
// the object, so the call in flight can take the interpreter lock back and
// finish.  The order is thus always object first, interpreter lock second,
// and no two threads can wait for each other.  A call made by the thread that
// is already inside a call on the object (from a signal handler that runs
// during a wait) is refused with RuntimeError: it could only deadlock, or
// unmap the region under the call it interrupted.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zelk::py_lock {

// Runs work() without the interpreter lock and returns its result.  A daemon
// thread that comes back while the interpreter is being finalized is parked
// for good instead of taking the lock back: taking it would end the thread by
// unwinding its stack through the binding's frames, whose Python objects can
// no longer be released.  work() must touch no Python object.
template <class Work>
auto without_gil(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    const auto take_back = [saved] {
        while (Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(saved);
    };
    try {
        auto result = std::forward<Work>(work)();
        take_back();
        return result;
    } catch (...) {
        take_back();
        throw;
    }
}

class CallLock {
public:
    class Held {
    public:
        explicit Held(CallLock& lock) : lock_(lock) {}
        ~Held() {
            // Relaxed: only the holding thread compares the owner with itself.
            lock_.owner_.store(std::thread::id(), std::memory_order_relaxed);
            lock_.mutex_.unlock();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CallLock& lock_;
    };

    // Called with the interpreter lock held; returns holding both.
    [[nodiscard]] Held hold() {
        const std::thread::id self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self)
            throw std::runtime_error("a call on this object is in progress in this thread");
        if (!mutex_.try_lock())
            without_gil([this] {
                mutex_.lock();
                return true;
            });
        owner_.store(self, std::memory_order_relaxed);
        return Held(*this);
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// Checksum bytes from which a call lets go of the interpreter lock around
// the checksum.  Letting go and taking it back costs about 140 ns here when
// no other thread wants it; the checksum runs at about 1.3 ns per byte, so
// from 4 KiB (5 us) the hand-over costs under 3 % of the work.
inline constexpr uint64_t kLetGoBytes = 4096;

// Runs work() without the interpreter lock when it checksums at least
// kLetGoBytes bytes, with it otherwise.  work() must touch no Python object.
template <class Work>
auto run_checksum(uint64_t bytes, Work&& work) {
    if (bytes < kLetGoBytes) return std::forward<Work>(work)();
    return without_gil(std::forward<Work>(work));
}

}  // namespace zelk::py_lock
