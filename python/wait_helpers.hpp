// What the waits of the module share: the timeout argument in the core's
// nanoseconds, and the check for Ctrl-C between two sleeps.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace zelk::py_wait {

// Seconds as the core's nanoseconds: None (and anything too long to count)
// waits without limit; zero, negative and NaN only look.
uint64_t timeout_ns(std::optional<double> timeout);

// A keep_waiting for a wait that runs without the interpreter lock: in the
// main thread it takes the lock back now and then to run pending signal
// handlers, and says stop when one raised (the exception is then pending in
// this thread); elsewhere it never stops the wait.
std::function<bool()> signal_check();

// Remembers the main thread; called once at import.
void note_main_thread();

}  // namespace zelk::py_wait
