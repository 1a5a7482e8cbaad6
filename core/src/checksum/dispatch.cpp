// The one table of the checksum's paths, in priority order, and the choice
// among them: the first row fnv1a64 may take that this CPU runs, unless a
// path was forced.
#include "checksum/dispatch.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <zelk_core/checksum.hpp>

#include "checksum/kernels.hpp"
#include "checksum/parallel.hpp"
#include "checksum/worker_pool.hpp"

namespace zelk {

namespace checksum_detail {
namespace {

// Hashes p[0, n) from h; with `out` not null, also copies the bytes there.
using Kernel = uint64_t (*)(const unsigned char* p, size_t n, uint64_t h,
                            unsigned char* out) noexcept;

uint64_t plain_kernel(const unsigned char* p, size_t n, uint64_t h, unsigned char* out) noexcept {
    return out ? fnv1a64_copy_plain(out, p, n, h) : fnv1a64_plain(p, n, h);
}

bool always() noexcept { return true; }

struct PathRow {
    ChecksumPath path;
    const char* name;
    bool (*runs_here)() noexcept;
    Kernel kernel;
    // Inputs shorter than this go through the plain loop.
    size_t threshold;
    // The plane kernels of the parallel evaluation, where planes_run_here().
    bool (*planes_run_here)() noexcept;
    PlaneKernels planes;
    // Whether fnv1a64 takes the path when this CPU runs it.
    bool chosen;
};

// A kernel has a fixed cost of about one pass through its chain of eight
// dependent bit planes, so short inputs are faster in the plain loop.  The
// thresholds are the sizes from which the kernel alone beat the plain loop
// at every size in `checksum_bench --crossover` on the development machine,
// a Xeon with AVX-512: the AVX2 kernel from 160 bytes (1.05x), the AVX-512
// kernel from 192 (1.14x; 0.95x at 160).  The copying form of each kernel
// differs only by its stores, and takes the same thresholds.
//
// avx512bw and avx2x8 are the AVX2 kernel below 512 bytes.  avx2x8 is not
// chosen: on a Zen 3 EPYC it hashed 5-8% faster than the AVX2 kernel from
// 64 KiB to 16 MiB, but its copy (each 4 KiB chunk copied, then hashed) cost
// 1.04x to 1.19x its hash where the AVX2 kernel's costs 1.01x.  It is the
// one-thread form of the AVX2 rounds and sum of the parallel checksum.
constexpr PathRow kPaths[] = {
#if defined(__x86_64__)
    {ChecksumPath::avx512,
     "avx512",
     cpu_runs_avx512_kernel,
     fnv1a64_avx512,
     192,
     cpu_runs_avx512_gfni_planes,
     {solve_planes_avx512_gfni, planes_sum_avx512_gfni},
     true},
    {ChecksumPath::avx512bw,
     "avx512bw",
     cpu_runs_avx512bw_kernel,
     fnv1a64_avx512bw,
     kAvx2Threshold,
     cpu_runs_avx512_planes,
     {solve_planes_avx512, planes_sum_avx512},
     true},
    {ChecksumPath::avx2,
     "avx2",
     cpu_runs_avx2_kernel,
     fnv1a64_avx2,
     kAvx2Threshold,
     cpu_runs_avx2_planes,
     {solve_planes_avx2, planes_sum_avx2},
     true},
    {ChecksumPath::avx2x8,
     "avx2x8",
     cpu_runs_avx2x8_kernel,
     fnv1a64_avx2x8,
     kAvx2Threshold,
     cpu_runs_avx2_planes,
     {solve_planes_avx2, planes_sum_avx2},
     false},
#endif
    {ChecksumPath::plain,
     "plain",
     always,
     plain_kernel,
     0,
     always,
     {solve_planes_portable, nullptr},
     true},
};
constexpr size_t kRows = sizeof kPaths / sizeof kPaths[0];

const PathRow* row_of(ChecksumPath path) noexcept {
    for (const PathRow& r : kPaths) {
        if (r.path == path) return &r;
    }
    return nullptr;
}

// The path's row when this build has it and this CPU runs it, else plain's.
const PathRow& usable(ChecksumPath path) noexcept {
    const PathRow* r = row_of(path);
    return r != nullptr && r->runs_here() ? *r : kPaths[kRows - 1];
}

// Chosen once, on first use.
const PathRow& selected_row() noexcept {
    static const PathRow& row = [&]() -> const PathRow& {
        for (const PathRow& r : kPaths) {
            if (r.chosen && r.runs_here()) return r;
        }
        return kPaths[kRows - 1];
    }();
    return row;
}

const PathRow* forced_from_environment() noexcept;

// The forced path, null for none; from the environment until forced or
// unforced.
std::atomic<const PathRow*>& forced() noexcept {
    static std::atomic<const PathRow*> row{forced_from_environment()};
    return row;
}

const PathRow& active_row() noexcept {
    // Relaxed: a lone pointer to constant rows; a checksum takes the path
    // before or after a change, and every path gives the same result.
    const PathRow* f = forced().load(std::memory_order_relaxed);
    return f != nullptr ? *f : selected_row();
}

// The plane kernels of `row`, or of the first row after it that this CPU
// runs them for (plain's always).
PlaneKernels planes_from(const PathRow* row) noexcept {
    if (row == nullptr) return kPaths[kRows - 1].planes;
    for (const PathRow* r = row; r != kPaths + kRows; ++r) {
        if (r->planes_run_here()) return r->planes;
    }
    return kPaths[kRows - 1].planes;
}

}  // namespace

// The row whose plane kernels `kernel` names, or null (fastest, portable).
static const PathRow* planes_row(PlanesKernel kernel) noexcept {
    if (kernel == PlanesKernel::avx512bw) return row_of(ChecksumPath::avx512bw);
    if (kernel == PlanesKernel::avx2) return row_of(ChecksumPath::avx2);
    return nullptr;
}

PlaneKernels plane_kernels(PlanesKernel kernel) noexcept {
    if (kernel == PlanesKernel::fastest) return planes_from(&active_row());
    if (kernel == PlanesKernel::portable) return kPaths[kRows - 1].planes;
    return planes_from(planes_row(kernel));
}

bool planes_kernel_available(PlanesKernel kernel) noexcept {
    if (kernel == PlanesKernel::fastest || kernel == PlanesKernel::portable) return true;
    const PathRow* row = planes_row(kernel);
    return row != nullptr && row->planes_run_here();
}

uint64_t fnv1a64_one_thread(const void* data, size_t size, uint64_t state) noexcept {
    const PathRow& r = active_row();
    if (size < r.threshold) return fnv1a64_plain(data, size, state);
    return r.kernel(static_cast<const unsigned char*>(data), size, state, nullptr);
}

uint64_t fnv1a64_copy_one_thread(void* dst, const void* src, size_t size, uint64_t state) noexcept {
    const PathRow& r = active_row();
    if (size < r.threshold) return fnv1a64_copy_plain(dst, src, size, state);
    return r.kernel(static_cast<const unsigned char*>(src), size, state,
                    static_cast<unsigned char*>(dst));
}

}  // namespace checksum_detail

using checksum_detail::kPaths;

const char* checksum_path_name(ChecksumPath path) noexcept {
    const checksum_detail::PathRow* r = checksum_detail::row_of(path);
    return r != nullptr ? r->name : "unknown";
}

std::optional<ChecksumPath> checksum_path_named(std::string_view name) noexcept {
    for (const auto& r : kPaths) {
        if (name == r.name) return r.path;
    }
    return std::nullopt;
}

bool checksum_path_available(ChecksumPath path) noexcept {
    return checksum_detail::usable(path).path == path;
}

uint64_t fnv1a64_by(ChecksumPath path, const void* data, size_t size, uint64_t state) noexcept {
    return checksum_detail::usable(path).kernel(static_cast<const unsigned char*>(data), size,
                                                state, nullptr);
}

uint64_t fnv1a64_copy_by(ChecksumPath path, void* dst, const void* src, size_t size,
                         uint64_t state) noexcept {
    return checksum_detail::usable(path).kernel(static_cast<const unsigned char*>(src), size, state,
                                                static_cast<unsigned char*>(dst));
}

size_t checksum_threshold(ChecksumPath path) noexcept {
    return checksum_detail::usable(path).threshold;
}

ChecksumPath checksum_selected_path() noexcept { return checksum_detail::selected_row().path; }

namespace checksum_detail {
namespace {

// Why the path of that name cannot be forced; empty when it can.
std::string refusal(std::string_view name) {
    const std::optional<ChecksumPath> path = checksum_path_named(name);
    if (!path) return "no checksum path is named \"" + std::string(name) + "\"";
    if (!checksum_path_available(*path)) {
        return "this CPU cannot run the " + std::string(name) + " checksum path";
    }
    return {};
}

// The path kChecksumPathVariable names, read once, at the first checksum.
// One it cannot name or this CPU cannot run is said on stderr, once, and the
// chosen path stays.
const PathRow* forced_from_environment() noexcept {
    const char* name = std::getenv(kChecksumPathVariable);
    if (name == nullptr || *name == '\0') return nullptr;
    try {
        const std::string why = refusal(name);
        if (why.empty()) return row_of(*checksum_path_named(name));
        std::fprintf(stderr, "zelk_core: %s=%s ignored: %s\n", kChecksumPathVariable, name,
                     why.c_str());
    } catch (...) {
    }
    return nullptr;
}

}  // namespace
}  // namespace checksum_detail

bool force_checksum_path(std::string_view name, std::string* why) {
    std::string reason = checksum_detail::refusal(name);
    if (!reason.empty()) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    }
    // Relaxed: see active_row().
    checksum_detail::forced().store(checksum_detail::row_of(*checksum_path_named(name)),
                                    std::memory_order_relaxed);
    return true;
}

void unforce_checksum_path() noexcept {
    // Relaxed: see active_row().
    checksum_detail::forced().store(nullptr, std::memory_order_relaxed);
}

ChecksumPath checksum_active_path() noexcept { return checksum_detail::active_row().path; }

uint64_t fnv1a64_copy(void* dst, const void* src, size_t size, uint64_t state) noexcept {
    if (size >= kParallelThreshold) {
        const unsigned threads = checksum_threads();
        if (threads > 1) {
            return checksum_detail::fnv1a64_parallel(
                src, size, state, checksum_detail::default_plan(size, threads), dst);
        }
    }
    return checksum_detail::fnv1a64_copy_one_thread(dst, src, size, state);
}

namespace {

// The threads setting, read from the environment on first use.
unsigned threads_from_environment() noexcept {
    const char* text = std::getenv(kChecksumThreadsVariable);
    if (text == nullptr) return 1;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > kMaxChecksumThreads) return 1;
    return static_cast<unsigned>(n);
}

std::atomic<unsigned>& threads_setting() noexcept {
    static std::atomic<unsigned> setting{threads_from_environment()};
    return setting;
}

}  // namespace

unsigned checksum_threads() noexcept {
    // relaxed: a lone setting; a checksum may use the value before or after a change.
    return threads_setting().load(std::memory_order_relaxed);
}

unsigned set_checksum_threads(unsigned n) noexcept {
    n = n < 1 ? 1 : n > kMaxChecksumThreads ? kMaxChecksumThreads : n;
    // relaxed: as above.
    return threads_setting().exchange(n, std::memory_order_relaxed);
}

size_t checksum_parallel_threshold() noexcept { return kParallelThreshold; }

void stop_checksum_threads() noexcept { stop_worker_pool(); }

uint64_t fnv1a64(const void* data, size_t size, uint64_t state) noexcept {
    if (size >= kParallelThreshold) {
        const unsigned threads = checksum_threads();
        if (threads > 1) {
            return checksum_detail::fnv1a64_parallel(data, size, state,
                                                     checksum_detail::default_plan(size, threads));
        }
    }
    return checksum_detail::fnv1a64_one_thread(data, size, state);
}

}  // namespace zelk
