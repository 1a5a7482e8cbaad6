// Speed of the region checksum: ns per byte of the plain loop and of each
// path this CPU has, measured in the same run.
//
//   checksum_bench              the table at 64 B .. 16 MiB
//   checksum_bench --crossover  each kernel alone against the plain loop at
//                               small sizes, where the thresholds come from
//   checksum_bench --parallel-crossover
//                               the parallel evaluation against one thread
//                               from 64 KiB, where its threshold comes from
//
// The default run also prints the parallel evaluation on 1 to 8 threads at
// 1 MiB and 8 MiB against the one-thread path of this CPU: calls back to
// back, and below them the first call after the other thread counts ran.
//
// The second table is the copy that hashes as it goes (fnv1a64_copy) against
// the checksum alone and against a memcpy followed by the checksum.
//
// Every checksum continues from the previous result, so each one waits for
// the one before: this is the latency of a checksum, not the throughput of
// independent ones.  A value is the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zelk_core/checksum.hpp>

#include "checksum/parallel.hpp"

namespace {

using zelk::ChecksumPath;

constexpr int kRuns = 9;
// Each run checksums about this many bytes, in calls of the size measured.
constexpr size_t kBytesPerRun = size_t{32} << 20;

struct Variant {
    std::string name;
    uint64_t (*checksum)(ChecksumPath, const unsigned char*, size_t, uint64_t);
    ChecksumPath path;
};

// A path as fnv1a64 runs it when the path is the selected one.
uint64_t as_dispatched(ChecksumPath path, const unsigned char* p, size_t n, uint64_t h) {
    return n < zelk::checksum_threshold(path) ? zelk::fnv1a64_plain(p, n, h)
                                              : zelk::fnv1a64_by(path, p, n, h);
}
uint64_t kernel_alone(ChecksumPath path, const unsigned char* p, size_t n, uint64_t h) {
    return zelk::fnv1a64_by(path, p, n, h);
}

// Where the copies go.
std::vector<unsigned char> destination(size_t{16} << 20);

uint64_t checksum_alone(ChecksumPath, const unsigned char* p, size_t n, uint64_t h) {
    return zelk::fnv1a64(p, n, h);
}
uint64_t copy_hashing(ChecksumPath, const unsigned char* p, size_t n, uint64_t h) {
    return zelk::fnv1a64_copy(destination.data(), p, n, h);
}
uint64_t memcpy_then_checksum(ChecksumPath, const unsigned char* p, size_t n, uint64_t h) {
    std::memcpy(destination.data(), p, n);
    return zelk::fnv1a64(destination.data(), n, h);
}

// Median ns per byte of each variant over n bytes; the runs of the variants
// alternate, so that a change of clock speed affects them alike.
std::vector<double> measure(const std::vector<Variant>& variants, const unsigned char* data,
                            size_t n) {
    const size_t calls = std::max<size_t>(1, kBytesPerRun / n);
    std::vector<std::vector<double>> samples(variants.size());
    uint64_t h = zelk::kFnvOffsetBasis;
    for (int run = 0; run < kRuns; ++run) {
        for (size_t v = 0; v < variants.size(); ++v) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 0; i < calls; ++i)
                h = variants[v].checksum(variants[v].path, data, n, h);
            const std::chrono::duration<double, std::nano> took =
                std::chrono::steady_clock::now() - start;
            samples[v].push_back(took.count() / double(calls * n));
        }
    }
    // Keeps the chain of results from being optimised away.
    if (h == 0) std::puts("");
    std::vector<double> medians;
    for (auto& s : samples) {
        std::nth_element(s.begin(), s.begin() + kRuns / 2, s.end());
        medians.push_back(s[kRuns / 2]);
    }
    return medians;
}

std::string size_name(size_t n) {
    if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
    if (n >= 1024) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

std::vector<ChecksumPath> fast_paths() {
    std::vector<ChecksumPath> paths;
    for (ChecksumPath p :
         {ChecksumPath::avx2, ChecksumPath::avx2x8, ChecksumPath::avx512bw, ChecksumPath::avx512}) {
        if (zelk::checksum_path_available(p)) paths.push_back(p);
    }
    return paths;
}

void table(const unsigned char* data) {
    const auto paths = fast_paths();
    std::vector<Variant> variants{{"plain", kernel_alone, ChecksumPath::plain}};
    for (ChecksumPath p : paths)
        variants.push_back({zelk::checksum_path_name(p), as_dispatched, p});

    std::printf(
        "checksum, ns per byte (median of %d runs, each checksum chained to the previous)\n",
        kRuns);
    std::printf("fnv1a64 uses the %s path on this CPU\n\n",
                zelk::checksum_path_name(zelk::checksum_selected_path()));
    std::printf("%8s %10s", "size", "plain");
    for (ChecksumPath p : paths) std::printf(" %18s", zelk::checksum_path_name(p));
    std::printf("\n");
    for (size_t n :
         {size_t{64}, size_t{4} << 10, size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
        const auto ns = measure(variants, data, n);
        std::printf("%8s %10.3f", size_name(n).c_str(), ns[0]);
        for (size_t v = 1; v < variants.size(); ++v) {
            const bool plain_below = n < zelk::checksum_threshold(variants[v].path);
            std::printf(" %8.3f %6.2fx%s", ns[v], ns[0] / ns[v], plain_below ? " p" : "  ");
        }
        std::printf("\n");
    }
    std::printf("\nratio: speed over the plain loop.  p: below the path's threshold (");
    for (size_t i = 0; i < paths.size(); ++i) {
        std::printf("%s%s %zu B", i ? ", " : "", zelk::checksum_path_name(paths[i]),
                    zelk::checksum_threshold(paths[i]));
    }
    std::printf("), fnv1a64 runs the plain loop.\n");
}

void copy_table(const unsigned char* data) {
    const std::vector<Variant> variants{
        {"checksum", checksum_alone, ChecksumPath::plain},
        {"copy", copy_hashing, ChecksumPath::plain},
        {"memcpy+checksum", memcpy_then_checksum, ChecksumPath::plain}};
    std::printf("\ncopy and checksum, ns per byte; ratio to the checksum alone\n");
    std::printf("%8s %10s %18s %18s\n", "size", "checksum", "fnv1a64_copy", "memcpy+checksum");
    for (size_t n :
         {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20, size_t{6220800}, size_t{16} << 20}) {
        const auto ns = measure(variants, data, n);
        std::printf("%8s %10.3f %10.3f %6.3fx %10.3f %6.3fx\n", size_name(n).c_str(), ns[0], ns[1],
                    ns[1] / ns[0], ns[2], ns[2] / ns[0]);
    }
}

void crossover(const unsigned char* data) {
    const auto paths = fast_paths();
    std::vector<Variant> variants{{"plain", kernel_alone, ChecksumPath::plain}};
    for (ChecksumPath p : paths) variants.push_back({zelk::checksum_path_name(p), kernel_alone, p});
    std::printf("each kernel alone, ns per byte and speed over the plain loop\n%8s %10s", "size",
                "plain");
    for (ChecksumPath p : paths) std::printf(" %15s", zelk::checksum_path_name(p));
    std::printf("\n");
    for (size_t n = 32; n <= 1024; n += n < 384 ? 16 : 128) {
        const auto ns = measure(variants, data, n);
        std::printf("%8zu %10.3f", n, ns[0]);
        for (size_t v = 1; v < variants.size(); ++v)
            std::printf(" %8.3f %5.2fx", ns[v], ns[0] / ns[v]);
        std::printf("\n");
    }
}

// Median ns per byte of the checksum of n bytes on each thread count (1: the
// one-thread path); the runs alternate as in measure().  `first` gets the
// median of each run's first call alone: the workers a thread count needs
// beyond the previous one's have been asleep then, and take tens to hundreds
// of microseconds to wake; the result counts the other calls, back to back
// (the streams of a frame, the frames of a burst).
std::vector<double> measure_threads(const std::vector<unsigned>& threads, const unsigned char* data,
                                    size_t n, std::vector<double>& first) {
    const size_t calls = std::max<size_t>(3, kBytesPerRun / n);
    std::vector<std::vector<double>> samples(threads.size()), first_samples(threads.size());
    uint64_t h = zelk::kFnvOffsetBasis;
    auto one_call = [&](unsigned t, const zelk::checksum_detail::ParallelPlan& plan) {
        h = t == 1 ? zelk::checksum_detail::fnv1a64_one_thread(data, n, h)
                   : zelk::checksum_detail::fnv1a64_parallel(data, n, h, plan);
    };
    for (int run = 0; run < kRuns; ++run) {
        for (size_t v = 0; v < threads.size(); ++v) {
            const auto plan = zelk::checksum_detail::default_plan(n, threads[v]);
            const auto cold = std::chrono::steady_clock::now();
            one_call(threads[v], plan);
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 1; i < calls; ++i) one_call(threads[v], plan);
            const std::chrono::duration<double, std::nano> took =
                std::chrono::steady_clock::now() - start;
            const std::chrono::duration<double, std::nano> took_first = start - cold;
            samples[v].push_back(took.count() / double((calls - 1) * n));
            first_samples[v].push_back(took_first.count() / double(n));
        }
    }
    if (h == 0) std::puts("");
    auto median = [](std::vector<double>& s) {
        std::nth_element(s.begin(), s.begin() + kRuns / 2, s.end());
        return s[kRuns / 2];
    };
    std::vector<double> medians;
    first.clear();
    for (size_t v = 0; v < threads.size(); ++v) {
        medians.push_back(median(samples[v]));
        first.push_back(median(first_samples[v]));
    }
    return medians;
}

// Busy and total CPU time of the machine so far, in clock ticks (/proc/stat):
// other programs' load decides how much the threads can help.
std::pair<double, double> machine_ticks() {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return {0, 0};
    double v[8] = {};
    const int got = std::fscanf(f, "cpu %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2],
                                &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    if (got != 8) return {0, 0};
    double total = 0;
    for (double x : v) total += x;
    return {total - v[3] - v[4], total};
}

void threads_table(const unsigned char* data, const std::vector<size_t>& sizes) {
    const auto before = machine_ticks();
    const std::vector<unsigned> threads{1, 2, 4, 8};
    std::printf("checksum on several threads, ns per byte and speed over one thread (%s path)\n",
                zelk::checksum_path_name(zelk::checksum_selected_path()));
    std::printf("%8s", "size");
    for (unsigned t : threads) std::printf(" %9u thread%s", t, t == 1 ? " " : "s");
    std::printf("\n");
    for (size_t n : sizes) {
        std::vector<double> first;
        const auto ns = measure_threads(threads, data, n, first);
        std::printf("%8s %10.3f       ", size_name(n).c_str(), ns[0]);
        for (size_t v = 1; v < threads.size(); ++v)
            std::printf(" %8.3f %6.2fx", ns[v], ns[0] / ns[v]);
        std::printf("%s\n",
                    n < zelk::checksum_parallel_threshold() ? "  (below the threshold)" : "");
        std::printf("%8s %10.3f       ", "1st call", first[0]);
        for (size_t v = 1; v < threads.size(); ++v)
            std::printf(" %8.3f %6.2fx", first[v], ns[0] / first[v]);
        std::printf("\n");
    }
    const auto after = machine_ticks();
    const unsigned cpus = std::thread::hardware_concurrency();
    if (after.second > before.second && cpus > 0) {
        std::printf("CPUs busy during the table, this benchmark included: %.1f of %u\n",
                    cpus * (after.first - before.first) / (after.second - before.second), cpus);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned char> data(size_t{16} << 20);
    std::mt19937_64 rng(1);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    if (argc > 1 && std::strcmp(argv[1], "--crossover") == 0) {
        crossover(data.data());
    } else if (argc > 1 && std::strcmp(argv[1], "--parallel-crossover") == 0) {
        threads_table(data.data(),
                      {size_t{64} << 10, size_t{128} << 10, size_t{192} << 10, size_t{256} << 10,
                       size_t{384} << 10, size_t{512} << 10, size_t{1} << 20});
    } else {
        table(data.data());
        copy_table(data.data());
        std::printf("\n");
        threads_table(data.data(), {size_t{1} << 20, size_t{8} << 20});
    }
    return 0;
}
