// The module's functions that choose the checksum's path: for tests and
// benchmarks that compare the paths on one machine, or to keep off one.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <zelk_core/checksum.hpp>

namespace zelk {

namespace py = pybind11;

namespace {

// checksum_paths() walks this list, so its order is the order of the dict's keys, and a path left
// out here would not be reported.
constexpr ChecksumPath kPaths[] = {ChecksumPath::plain, ChecksumPath::avx2, ChecksumPath::avx512,
                                   ChecksumPath::avx512bw, ChecksumPath::avx2x8};

std::string set_checksum_path(const std::optional<std::string>& name) {
    // Copied before anything changes, since the active path may be another one after the calls
    // below. Passing this name back later forces that path, which differs from None, the value
    // that lifts the force.
    const std::string previous = checksum_path_name(checksum_active_path());
    if (!name) {
        unforce_checksum_path();
        return previous;
    }
    std::string why;
    // On refusal why holds the reason, which becomes the text of the ValueError.
    if (!force_checksum_path(*name, &why)) throw py::value_error(why);
    return previous;
}

py::dict checksum_paths() {
    py::dict paths;
    for (const ChecksumPath p : kPaths) {
        // Unavailable paths stay in the dict with False, so a caller can tell a path this CPU
        // cannot run from a name that is not listed.
        paths[py::str(checksum_path_name(p))] = py::bool_(checksum_path_available(p));
    }
    return paths;
}

}  // namespace

void register_checksum_path(py::module_& m) {
    m.def("set_checksum_path", &set_checksum_path,
          "Force the checksum onto the named path ('plain', 'avx2', 'avx512', or another\n"
          "name of checksum_paths()) for every checksum of this process, or with None go\n"
          "back to the fastest this CPU runs; returns the path taken until now.  A path\n"
          "this CPU cannot run, or a name no path has, raises ValueError and changes\n"
          "nothing.  ZELK_CHECKSUM_PATH forces one from the start.  The result of the\n"
          "checksum is the same on every path.",
          py::arg("name"));
    m.def(
        "checksum_path", [] { return std::string(checksum_path_name(checksum_active_path())); },
        "The name of the path the checksum takes now");
    m.def("checksum_paths", &checksum_paths,
          "Every checksum path of this build, by name: whether this CPU runs it");
}

}  // namespace zelk
