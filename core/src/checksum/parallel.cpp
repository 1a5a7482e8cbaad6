#include "checksum/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "checksum/dispatch.hpp"
#include "checksum/kernels.hpp"
#include "checksum/worker_pool.hpp"
#include "os/futex.hpp"

namespace zelk::checksum_detail {
namespace {

// Pieces are at most this big, so that a piece and its scratch (3 bytes per
// byte) stay in a core's own cache through the eight rounds, and yet few
// enough that the eight waits per piece stay small.  Measured on a Xeon with
// 1 MiB of L2 per core at 8 MiB on 4 and 8 threads: 48 to 96 KiB pieces were
// fastest, 256 KiB ones 20% slower.  On an EPYC (Zen 3, 512 KiB of L2 per
// core, AVX2 rounds): 96 to 160 KiB alike, 64 KiB 15-20% slower, and at
// 1 MiB on 4 threads 128 KiB 10% faster than 64 KiB.
constexpr size_t kMaxPiece = size_t{128} << 10;
// Waking a worker and taking it through the rounds costs about as much as it
// hashes of this many bytes.  The Xeon's AVX-512 rounds wanted 256 KiB (at
// 1 MiB, 8 threads were slower than 4); on the EPYC, at 1 MiB, 8 threads of
// one 128 KiB piece each took 0.11 ns per byte, 4 threads 0.18.
constexpr size_t kMinPerThread = size_t{128} << 10;

// One piece's published state, read by the threads of the pieces after it.
struct alignas(64) PieceSlot {
    std::atomic<uint32_t> rounds{0};  // see kParities
    std::atomic<uint32_t> start{0};   // kKnown | the low byte entering the piece, once known
    // The piece's checksum less what the entering state brings, H P^size:
    // sum_j e_j P^(size - j) over the piece.  Stored before kSummed is set
    // in `start`, or else by whichever part hashes the piece.
    uint64_t result = 0;
};

struct Job {
    const unsigned char* data;  // where the pieces are hashed: the copy, when copying
    const unsigned char* src;   // where they are copied from, when copying, else null
    size_t size;
    uint64_t state;
    size_t piece;
    size_t pieces;
    PlaneKernels k;
    PieceSlot* slots;
    std::atomic<size_t>* next_to_solve;  // pieces are taken in turn for the rounds
    std::atomic<size_t>* next_to_hash;   // and for hashing
};

// A piece's view of the rounds.
struct PieceView {
    const Job* job;
    size_t index;
    uint32_t published;  // what the piece's rounds word holds
};

// A piece's rounds word: the parities of the rounds done (bits 0-7) and their
// number (bits 8-11), the bits entering the piece learnt so far (bits 12-19)
// and their number (bits 20-23), and kWaiting once a thread sleeps on it.
constexpr int kParities = 8;
constexpr int kStartBits = 12;
constexpr int kStarts = 20;
constexpr uint32_t kWaiting = uint32_t{1} << 31;

// Waits until done(word) and returns the word: spins a while (see
// kJobSpin), then sleeps, so that a thread waiting for one that is not
// running (a busy machine) does not keep a CPU from it.
template <typename Done>
uint32_t wait_for(std::atomic<uint32_t>& word, Done done) noexcept {
    uint32_t now = 0;
    // acquire: pairs with the release of the store that made done() true
    // (the start word; the rounds word carries everything in itself).
    auto ready = [&] { return done((now = word.load(std::memory_order_acquire)) & ~kWaiting); };
    if (spin_in_job(ready)) return now & ~kWaiting;
    while (!ready()) {
        // relaxed: only the futex's comparison depends on it.
        if ((now & kWaiting) ||
            word.compare_exchange_weak(now, now | kWaiting, std::memory_order_relaxed)) {
            private_futex_wait(word, now | kWaiting);
        }
    }
    return now & ~kWaiting;
}

// Stores `value` and wakes the threads that sleep on the word.
void publish(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    // release: a thread that sees the value sees what was written before it.
    if (word.exchange(value, std::memory_order_release) & kWaiting)
        private_futex_wake(word, INT_MAX);
}

constexpr uint32_t kKnown = 0x100;
constexpr uint32_t kSummed = 0x200;  // the piece's result is already stored

// Bit k entering the view's piece, once the pieces before it have done round
// k: the XOR of their parities, walking back from the piece before it to the
// first one whose own entering bit k is known (or to the state).  The walk
// waits for one parity at a time, but those of the pieces in flight come
// about together, and the pieces further back know their entering bits.
unsigned entering_bit(const PieceView& v, int k) noexcept {
    unsigned bit = 0;
    for (size_t g = v.index; g-- > 0;) {
        const uint32_t word = wait_for(v.job->slots[g].rounds, [k](uint32_t w) {
            return (w >> kParities & 0xF) > unsigned(k);
        });
        bit ^= (word >> k) & 1;
        if ((word >> kStarts & 0xF) > unsigned(k)) return bit ^ ((word >> (kStartBits + k)) & 1);
    }
    return bit ^ ((v.job->state >> k) & 1);
}

unsigned exchange(void* ctx, int k, unsigned parity) {
    auto& v = *static_cast<PieceView*>(ctx);
    std::atomic<uint32_t>& word = v.job->slots[v.index].rounds;
    v.published = (v.published & ~(0xFu << kParities)) | parity << k | uint32_t(k + 1) << kParities;
    publish(word, v.published);
    const unsigned bit = entering_bit(v, k);
    v.published =
        (v.published & ~(0xFu << kStarts)) | bit << (kStartBits + k) | uint32_t(k + 1) << kStarts;
    publish(word, v.published);
    return bit;
}

// Scratch of the calling thread, kept between calls.
struct Scratch {
    uint64_t* words = nullptr;
    size_t size = 0;
    ~Scratch() { std::free(words); }
    uint64_t* get(size_t n) noexcept {
        if (n > size) {
            std::free(words);
            size = 0;
            words = static_cast<uint64_t*>(std::aligned_alloc(64, (n * 8 + 63) / 64 * 64));
            if (words != nullptr) size = n;
        }
        return words;
    }
};

// The parts take the pieces in turn and solve their low bytes (and sum them),
// all of them first, since the rounds of one piece wait for those of the
// pieces before it; a part that starts late (a worker slow to wake) or runs
// slowly then takes fewer of them.  Then the parts take the pieces in turn
// again and hash those not summed yet.
void run_part(void* ctx, unsigned /*part*/, unsigned /*parts*/) {
    const Job& job = *static_cast<const Job*>(ctx);
    thread_local Scratch scratch;
    uint64_t* words = scratch.get(planes_scratch_words(job.piece));
    // relaxed: a counter; each piece goes to one part.
    for (size_t g; (g = job.next_to_solve->fetch_add(1, std::memory_order_relaxed)) < job.pieces;) {
        PieceView view{&job, g, 0};
        const size_t at = g * job.piece;
        const size_t n = std::min(job.piece, job.size - at);
        const bool last = g + 1 == job.pieces;
        if (job.src != nullptr) {
            std::memcpy(const_cast<unsigned char*>(job.data) + at, job.src + at, n);
        }
        uint8_t start = 0;
        uint32_t summed = 0;
        if (words != nullptr && (job.k.sum != nullptr ? n % kPieceQuantum == 0 : !last)) {
            uint8_t lane_start[8];
            start = job.k.solve(job.data + at, n, words, PieceRounds{&view, exchange},
                                job.k.sum != nullptr ? lane_start : nullptr);
            if (job.k.sum != nullptr) {
                job.slots[g].result = job.k.sum(job.data + at, n, words, lane_start);
                summed = kSummed;
            }
        } else if (last) {
            // Nobody needs the last piece's low bytes.
            for (int k = 0; k < 8; ++k) start |= static_cast<uint8_t>(entering_bit(view, k) << k);
        } else {
            // No scratch: the rounds from the one-thread checksum of the piece.
            for (int k = 0; k < 8; ++k) start |= static_cast<uint8_t>(entering_bit(view, k) << k);
            const uint8_t out = static_cast<uint8_t>(fnv1a64_one_thread(job.data + at, n, start));
            for (int k = 0; k < 8; ++k) exchange(&view, k, ((out ^ start) >> k) & 1);
        }
        publish(job.slots[g].start, kKnown | summed | start);
    }
    // The pieces not summed yet are hashed from their entering low byte; the
    // parts take them in turn, so that a part slowed down (another program,
    // an interrupt) holds up none of the others.
    // relaxed: a counter; each piece goes to one part.
    for (size_t g; (g = job.next_to_hash->fetch_add(1, std::memory_order_relaxed)) < job.pieces;) {
        const size_t at = g * job.piece;
        const size_t n = std::min(job.piece, job.size - at);
        const uint32_t word = wait_for(job.slots[g].start, [](uint32_t w) { return w != 0; });
        if (word & kSummed) continue;
        const uint8_t start = static_cast<uint8_t>(word);
        job.slots[g].result =
            fnv1a64_one_thread(job.data + at, n, start) - uint64_t{start} * power(kFnvPrime, n);
    }
}

}  // namespace

ParallelPlan default_plan(size_t size, unsigned threads) noexcept {
    // A thread is worth waking for kMinPerThread bytes or more.
    threads = static_cast<unsigned>(
        std::clamp<size_t>(size / kMinPerThread, std::min(2u, threads), threads));
    // Every thread gets the same number of pieces of at most kMaxPiece.
    const size_t per_thread = (size + threads - 1) / threads;
    const size_t rounds = (per_thread + kMaxPiece - 1) / kMaxPiece;
    const size_t pieces = size_t{threads} * rounds;
    size_t quanta =
        std::max<size_t>(1, (size + pieces * kPieceQuantum - 1) / (pieces * kPieceQuantum));
    // An odd number of quanta: the 8 lanes of a piece, and the arrays of its
    // scratch, are then not a multiple of 4 KiB apart, where their loads and
    // stores would fight over the same cache sets (and look dependent, as
    // addresses are first compared by their low 12 bits).  It halves the
    // time of the rounds.
    quanta |= 1;
    return {threads, quanta * kPieceQuantum};
}

uint64_t fnv1a64_parallel(const void* data, size_t size, uint64_t state, const ParallelPlan& plan,
                          void* copy_to) noexcept {
    auto alone = [&] {
        if (copy_to == nullptr) return fnv1a64_one_thread(data, size, state);
        return fnv1a64_copy_one_thread(copy_to, data, size, state);
    };
    const size_t piece = std::max(kPieceQuantum, plan.piece / kPieceQuantum * kPieceQuantum);
    const size_t pieces = (size + piece - 1) / piece;
    if (plan.threads < 2 || pieces < 2) return alone();
    std::unique_ptr<PieceSlot[]> slots(new (std::nothrow) PieceSlot[pieces]);
    if (!slots) return alone();
    alignas(64) std::atomic<size_t> next_to_solve{0};
    alignas(64) std::atomic<size_t> next_to_hash{0};
    const auto* bytes = static_cast<const unsigned char*>(data);
    Job job{copy_to != nullptr ? static_cast<const unsigned char*>(copy_to) : bytes,
            copy_to != nullptr ? bytes : nullptr,
            size,
            state,
            piece,
            pieces,
            plane_kernels(plan.kernel),
            slots.get(),
            &next_to_solve,
            &next_to_hash};
    unsigned parts = static_cast<unsigned>(std::min<size_t>(plan.threads, pieces));
    if (!run_on_worker_pool(parts, run_part, &job)) return alone();
    // h after a piece = h before it P^size + the piece's result (the pool's
    // return made every part's writes visible).
    const uint64_t full = power(kFnvPrime, piece);
    uint64_t h = state;
    for (size_t g = 0; g < pieces; ++g) {
        const size_t n = std::min(piece, size - g * piece);
        h = h * (n == piece ? full : power(kFnvPrime, n)) + slots[g].result;
    }
    return h;
}

}  // namespace zelk::checksum_detail
