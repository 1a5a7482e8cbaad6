// The client's descriptor and typed wait, and the module function wait_any:
// one wait on several clients.
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <zelk_core/wait_many.hpp>

#include "py_client.hpp"
#include "wait_helpers.hpp"

namespace zelk {

// Lets Python wait for frames through a pollable descriptor, a wait that returns typed arrays, or
// one wait on several clients. The descriptor belongs to watch_, made on the first fileno() call
// and kept for later ones. Reads and waits use up its armed state, so they end in rearm(), which
// ties the watch to client_ again. The entry points take the call lock of each client they touch
// before using its state.
int PyClient::fileno() {
    auto held = lock_.hold();
    if (!watch_) {
        watch_ = std::make_unique<FrameWatch>();
        // A watch without a descriptor is dropped before the throw, so a non-null watch_ has a
        // usable one and a later call can try again.
        if (watch_->fd() < 0) {
            watch_.reset();
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        rearm();
    }
    return watch_->fd();
}

// Does nothing until fileno() has made a watch, so callers need not check. They hold lock_
// already.
void PyClient::rearm() {
    if (watch_) watch_->arm(client_);
}

py::object PyClient::wait_for_arrays(std::optional<double> timeout,
                                     std::optional<uint64_t> newer_than, bool spin) {
    auto held = lock_.hold();
    // The null place asks for views, not for copies as in wait_for_frame_copy.
    if (wait(timeout, newer_than, spin, nullptr) != WaitResult::frame) return py::none();
    return frame_dict(true);
}

py::list PyClient::wait_any(const py::sequence& clients, std::optional<double> timeout) {
    std::vector<PyClient*> given;
    for (const py::handle item : clients) {
        // Types are checked before any lock is taken.
        if (!py::isinstance<PyClient>(item)) throw py::type_error("wait_any takes Client objects");
        given.push_back(item.cast<PyClient*>());
    }
    // Locks are taken in address order, so two calls with overlapping clients cannot deadlock, and
    // a client given twice is locked once. With A below B, given [B, A, B] makes order [A, B].
    std::vector<PyClient*> order = given;
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<std::unique_ptr<py_lock::CallLock::Held>> held;
    for (PyClient* c : order) held.emplace_back(new py_lock::CallLock::Held(c->lock_.hold()));

    std::vector<Client*> cores;
    for (PyClient* c : order) cores.push_back(&c->client_);
    const uint64_t limit = py_wait::timeout_ns(timeout);
    // A look with the interpreter lock held first, as wait_for_frame does.
    WaitManyResult r = wait_for_any(cores, 0);
    // Sleeps only when the first look found nothing and the caller allows time; timeout=0 ends
    // with that look.
    if (r.result == WaitResult::timeout && limit != 0) {
        const std::function<bool()> keep_waiting = py_wait::signal_check();
        r = py_lock::without_gil([&] { return wait_for_any(cores, limit, keep_waiting); });
    }
    // The wait took the clients out of the count their watches rely on.
    for (PyClient* c : order) c->rearm();
    // Thrown only after the rearming above, so an interrupted wait leaves the descriptors armed.
    if (r.result == WaitResult::interrupted) throw py::error_already_set();

    py::list ready;
    for (size_t i = 0; i < given.size(); ++i) {
        // r.ready holds indexes into cores, which runs parallel to order, so each given client is
        // looked up there. For [B, A, B] with only B ready, r.ready is {1}: the first B maps to 1
        // and is listed, A maps to 0 and is skipped, and the second B is dropped as a repeat.
        const size_t at =
            size_t(std::lower_bound(order.begin(), order.end(), given[i]) - order.begin());
        if (std::find(r.ready.begin(), r.ready.end(), at) == r.ready.end()) continue;
        if (std::find(given.begin(), given.begin() + long(i), given[i]) != given.begin() + long(i))
            continue;  // given twice: listed once
        ready.append(clients[i]);
    }
    return ready;
}

void register_client_waits(py::class_<PyClient>& c) {
    c.def("wait_for_arrays", &PyClient::wait_for_arrays,
          "Wait as wait_for_frame() does and return the frame as get_latest_arrays()\n"
          "does: typed, read-only views, the frame checksummed once.",
          py::arg("timeout") = py::none(), py::arg("newer_than") = py::none(),
          py::arg("spin") = true);
    c.def("fileno", &PyClient::fileno,
          "A file descriptor that becomes readable once a frame newer than the last one\n"
          "this client returned is out, for selectors, loop.add_reader, Qt or GLib. Every\n"
          "read (get_latest_frame, get_latest_arrays, copy_latest_frame, the waits) makes\n"
          "it unreadable until the next frame; it may also turn readable with nothing new\n"
          "to read (the region was created anew, or the client closed). The same\n"
          "descriptor for the life of the object; do not close it. While it exists the\n"
          "client counts as a waiting consumer, woken by the publisher.");
}

void register_wait(py::module_& m) {
    m.def("wait_any", &PyClient::wait_any,
          "Wait until at least one of the clients has a frame newer than the last one it\n"
          "returned, and return those that have one, in the order given (nothing is read:\n"
          "read each, e.g. with wait_for_frame(0)). Returns [] when timeout seconds pass\n"
          "first, when a client is closed meanwhile, or when none is open; timeout=0 only\n"
          "looks, None waits without limit. One thread sleeps on every region at once;\n"
          "other threads run meanwhile and Ctrl-C raises KeyboardInterrupt. Each client\n"
          "is held for the whole wait, as during wait_for_frame.",
          py::arg("clients"), py::arg("timeout") = py::none());
}

}  // namespace zelk
