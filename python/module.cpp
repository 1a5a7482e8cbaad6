// The module zelk_core: its docstring, version, constants, the three classes
// and the two code-name functions, defined in that order at import.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>
#include <zelk_core/checksum.hpp>
#include <zelk_core/codes.hpp>
#include <zelk_core/region_format.hpp>
#include <zelk_core/tlv.hpp>

#include "py_client.hpp"
#include "py_inspector.hpp"
#include "py_server.hpp"

namespace py = pybind11;

// The package version, given by the build (VERSION_INFO).
#define ZELK_STRINGIFY(x) #x
#define ZELK_MACRO_STRINGIFY(x) ZELK_STRINGIFY(x)
#ifdef VERSION_INFO
#define ZELK_VERSION ZELK_MACRO_STRINGIFY(VERSION_INFO)
#else
#define ZELK_VERSION "dev"
#endif

namespace zelk {
// A const at namespace scope has internal linkage by default, so extern is what lets this name
// refer to a definition in another translation unit.
extern const char* const kClientAsyncSource;  // client_async.py, compiled in
void register_checksum_path(py::module_& m);  // py_checksum.cpp

// Runs client_async.py, which adds the awaitable waits to Client.
void register_client_async(py::module_& m) {
    // A scope of its own keeps the script's helper names out of the module. Functions defined in
    // it hold this dict as their globals, so it can live on after this call. __name__ makes
    // classes and functions defined there report the module as their __module__.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = m.attr("__name__");
    // The script finds the class here under its plain name, so register_client must have run on m
    // before.
    scope["Client"] = m.attr("Client");
    py::exec(kClientAsyncSource, scope);
}
}  // namespace zelk

PYBIND11_MODULE(zelk_core, m) {
    m.doc() =
        "ZELK: High-performance shared-memory IPC for frame streaming\n\n"
        "Zero dependencies - returns native Python types (memoryview, bytes, dict.";
    m.attr("__version__") = ZELK_VERSION;

    m.attr("VERSION_MAJOR") = zelk::kVersionMajor;
    m.attr("VERSION_MINOR") = zelk::kVersionMinor;
    m.attr("DT_BOOL") = zelk::kDtBool;
    m.attr("DT_I8") = zelk::kDtI8;
    m.attr("DT_U8") = zelk::kDtU8;
    m.attr("DT_I16") = zelk::kDtI16;
    m.attr("DT_U16") = zelk::kDtU16;
    m.attr("DT_I32") = zelk::kDtI32;
    m.attr("DT_U32") = zelk::kDtU32;
    m.attr("DT_I64") = zelk::kDtI64;
    m.attr("DT_U64") = zelk::kDtU64;
    m.attr("DT_F16") = zelk::kDtF16;
    m.attr("DT_BF16") = zelk::kDtBf16;
    m.attr("DT_F32") = zelk::kDtF32;
    m.attr("DT_F64") = zelk::kDtF64;
    m.attr("LAYOUT_SOA_SCALAR") = zelk::kLayoutSoaScalar;
    m.attr("LAYOUT_AOS_VECTOR") = zelk::kLayoutAosVector;
    m.attr("TLV_STATIC_DIR") = zelk::kTlvStaticDir;
    m.attr("TLV_FRAME_STREAM") = zelk::kTlvFrameStream;
    m.attr("TLV_CONTROL_USER") = zelk::kTlvControlUser;

    zelk::register_client(m);
    zelk::register_server(m);
    zelk::register_inspector(m);
    zelk::register_client_async(m);

    m.def(
        "dtype_to_string",
        [](uint32_t dtype_code) { return std::string(zelk::dtype_name(dtype_code)); },
        "Convert dtype code to string", py::arg("dtype_code"));
    m.def(
        "layout_to_string",
        [](uint32_t layout_code) { return std::string(zelk::layout_name(layout_code)); },
        "Convert layout code to string", py::arg("layout_code"));

    m.def(
        "set_checksum_threads",
        [](long long n) {
            // Taking long long lets zero and negative numbers get as far as this check, which
            // answers with a ValueError that names the limit.
            if (n < 1 || n > zelk::kMaxChecksumThreads) {
                throw py::value_error("n must be from 1 to " +
                                      std::to_string(zelk::kMaxChecksumThreads));
            }
            // The check above makes this narrowing lossless; without it, where unsigned has 32
            // bits, 4294967297 would turn into 1.
            return zelk::set_checksum_threads(static_cast<unsigned>(n));
        },
        "Set how many threads the checksum of a large payload may use (1: only the calling\n"
        "thread, the default unless ZELK_CHECKSUM_THREADS says otherwise); returns the\n"
        "previous setting. The result of the checksum is the same on any number of threads.",
        py::arg("n"));
    zelk::register_checksum_path(m);
    zelk::register_wait(m);

    zelk::register_record_layout(m);

    // The workers never run Python code; join them before the interpreter
    // goes away.  A checksum after this point runs on its calling thread.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // Joining may block, so the interpreter lock is let go for it; the call below touches no
        // Python object. The lock is taken back when unlocked goes out of scope, before control
        // returns to Python.
        py::gil_scoped_release unlocked;
        zelk::stop_checksum_threads();
    }));
}
