#include "wait_helpers.hpp"

#include <chrono>
#include <zelk_core/client.hpp>

namespace zelk::py_wait {

namespace {
// Python runs signal handlers in its main thread only; a wait elsewhere
// need not look for them.
unsigned long main_thread_ident = 0;

// How often a wait in the main thread takes the interpreter lock back to run
// pending signal handlers (Ctrl-C): rarely enough not to disturb the other
// threads, often enough to answer within about a tenth of a second.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(20);
}  // namespace

uint64_t timeout_ns(std::optional<double> timeout) {
    if (!timeout) return WaitOptions::kForever;
    const double t = *timeout;
    if (!(t > 0)) return 0;
    if (t * 1e9 >= 1.8e19) return WaitOptions::kForever;
    return static_cast<uint64_t>(t * 1e9);
}

std::function<bool()> signal_check() {
    if (PyThread_get_thread_ident() != main_thread_ident) return {};
    return [last_check = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check < kSignalCheckInterval) return true;
        last_check = now;
        pybind11::gil_scoped_acquire hold_gil;
        return PyErr_CheckSignals() == 0;
    };
}

void note_main_thread() {
    main_thread_ident = pybind11::module_::import("threading")
                            .attr("main_thread")()
                            .attr("ident")
                            .cast<unsigned long>();
}

}  // namespace zelk::py_wait
