// The region's checksum: 64-bit FNV-1a with the format's own offset basis,
// and its 32-bit fold.  Every process that speaks the region format computes
// exactly this value, so every path below returns the same bits as the plain
// byte-serial loop, which is the definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Not the standard FNV offset basis (0xCBF29CE484222325): the format's own.
inline constexpr uint64_t kFnvOffsetBasis = 0x14650FB0739D0383ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ULL;

inline constexpr uint32_t fold32(uint64_t h) {
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

// Continues the checksum from `state` over `size` bytes: fnv1a64(a + b) ==
// fnv1a64(b, fnv1a64(a)).  Chooses the fastest path for this CPU, and for
// inputs of checksum_parallel_threshold() bytes or more, when the threads
// setting is above 1, evaluates it on that many threads (same result).
uint64_t fnv1a64(const void* data, size_t size, uint64_t state = kFnvOffsetBasis) noexcept;

// The definition: for each byte, h = (h ^ byte) * prime mod 2^64.
uint64_t fnv1a64_plain(const void* data, size_t size, uint64_t state = kFnvOffsetBasis) noexcept;

// Copies `size` bytes from `src` to `dst` and continues the checksum from
// `state` over them, in one pass: the bytes are hashed as they go by.  The
// result is fnv1a64(src, size, state) as the bytes stood when copied, and
// `dst` then holds them.  The two ranges must not overlap.  Like fnv1a64, it
// spreads large inputs over the threads setting: each thread copies and hashes
// its own pieces.
uint64_t fnv1a64_copy(void* dst, const void* src, size_t size,
                      uint64_t state = kFnvOffsetBasis) noexcept;

// The definition of the copy: each byte stored and hashed in order.
uint64_t fnv1a64_copy_plain(void* dst, const void* src, size_t size,
                            uint64_t state = kFnvOffsetBasis) noexcept;

// Implementation paths, for the equivalence tests and the benchmark.  avx2x8
// is the AVX2 form of avx512bw (8 lanes solved plane by plane); fnv1a64
// never selects it.
enum class ChecksumPath { plain, avx2, avx512, avx512bw, avx2x8 };

const char* checksum_path_name(ChecksumPath path) noexcept;
// The path of that name ("plain", "avx2", "avx512", "avx512bw", "avx2x8"),
// when this build has it.
std::optional<ChecksumPath> checksum_path_named(std::string_view name) noexcept;
// Whether this build has the path and this CPU can run it.
bool checksum_path_available(ChecksumPath path) noexcept;
// The checksum by one particular path; the path must be available.
uint64_t fnv1a64_by(ChecksumPath path, const void* data, size_t size,
                    uint64_t state = kFnvOffsetBasis) noexcept;
// The copy by one particular path; the path must be available.
uint64_t fnv1a64_copy_by(ChecksumPath path, void* dst, const void* src, size_t size,
                         uint64_t state = kFnvOffsetBasis) noexcept;
// The path fnv1a64 and fnv1a64_copy choose for large inputs on this CPU.
ChecksumPath checksum_selected_path() noexcept;

// Forcing one path, to compare the paths or to keep off one: fnv1a64,
// fnv1a64_copy and their parallel evaluation then take the named path's
// kernel, threshold and plane kernels instead of the chosen ones (the result
// is the same bits).  False, changing nothing, with the reason in `why` when
// given, for a name no path of this build has or a path this CPU cannot
// run.  Any thread may force at any time: a checksum already running
// finishes on either path.
bool force_checksum_path(std::string_view name, std::string* why = nullptr);
// The path forced from the start, when the environment variable below names
// one: read once, at the first checksum.  A name the call above would refuse
// is reported on stderr and leaves the chosen path.
inline constexpr const char* kChecksumPathVariable = "ZELK_CHECKSUM_PATH";
// Back to the chosen path.
void unforce_checksum_path() noexcept;
// The path the checksum takes now: the forced one, else the chosen one.
ChecksumPath checksum_active_path() noexcept;
// Inputs shorter than this go through the plain loop when `path` is the
// selected one: below it, the path's fixed cost outweighs its speed.  The
// copy uses the same threshold.
size_t checksum_threshold(ChecksumPath path) noexcept;

// Threads the checksum of a large input may use; 1 (the default) keeps it on
// the calling thread and starts no thread.  The default comes from the
// environment variable below when it holds a number from 1 to the maximum.
inline constexpr unsigned kMaxChecksumThreads = 64;
inline constexpr const char* kChecksumThreadsVariable = "ZELK_CHECKSUM_THREADS";
unsigned checksum_threads() noexcept;
// Sets the threads setting (clamped to 1 .. kMaxChecksumThreads) and returns
// the previous one.  Workers are made when a checksum first needs them.
unsigned set_checksum_threads(unsigned n) noexcept;
// Inputs shorter than this are hashed on the calling thread whatever the
// setting: below it, waking the workers costs more than they save.
inline constexpr size_t kParallelThreshold = size_t{256} << 10;
size_t checksum_parallel_threshold() noexcept;
// Joins the checksum's worker threads; later checksums use the calling thread.
void stop_checksum_threads() noexcept;

}  // namespace zelk
