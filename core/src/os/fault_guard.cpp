#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <zelk_core/fault_guard.hpp>

namespace zelk::fault_guard {

namespace {

// One registered mapping.  state: 0 free, 1 being filled or emptied, 2 live.
struct Entry {
    std::atomic<uint32_t> state{0};
    std::atomic<uint32_t> damaged{0};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // rounded up to whole pages
};

// A process cannot hold many more mappings than this anyway (vm.max_map_count
// is 65530 by default); pages of the table never used cost nothing.
constexpr int kEntries = 65536;
Entry table[kEntries];
std::atomic<int> high_water{0};  // every live entry lies below it
std::atomic<int> next_hint{0};
std::atomic<uint64_t> repaired{0};

uintptr_t page_size = 4096;
struct sigaction previous{};
std::once_flag installed;

// Hands the signal to the disposition found at install time, as the kernel
// would have.  A default or ignored disposition becomes the default action:
// a fault then happens again when the instruction re-executes and ends the
// process with SIGBUS; a SIGBUS sent by a process is sent again (it is
// blocked until this handler returns) or, when it was ignored, dropped.
void pass_on(int sig, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    const bool sent = info == nullptr || info->si_code <= 0;
    if (previous.sa_handler == SIG_IGN && sent) return;
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        if (sent) raise(sig);
        return;
    }
    previous.sa_handler(sig);
}

// Only async-signal-safe work: atomic loads and stores, mmap and sigaction.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // si_code > 0: raised by the kernel for an access, with its address.
    if (info != nullptr && info->si_code > 0) {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        // Acquire: an entry published live is seen with its bounds.
        const int n = high_water.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            Entry& e = table[i];
            if (e.state.load(std::memory_order_acquire) != 2) continue;
            const uintptr_t begin = e.begin.load(std::memory_order_relaxed);
            const uintptr_t end = e.end.load(std::memory_order_relaxed);
            if (address < begin || address >= end) continue;
            const uintptr_t page = address & ~(page_size - 1);
            void* p = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (p == MAP_FAILED) break;
            // Release: whoever sees the flag also sees the repaired range.
            e.damaged.store(1, std::memory_order_release);
            repaired.fetch_add(1, std::memory_order_relaxed);
            errno = saved_errno;
            return;
        }
    }
    errno = saved_errno;
    pass_on(sig, info, context);
}

void install_once() {
    const long size = sysconf(_SC_PAGESIZE);
    if (size > 0) page_size = static_cast<uintptr_t>(size);
    struct sigaction action{};
    action.sa_sigaction = &on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
}

}  // namespace

void install() { std::call_once(installed, install_once); }

int register_mapping(const void* base, size_t size) {
    install();
    const auto begin = reinterpret_cast<uintptr_t>(base);
    const uintptr_t end = begin + ((size + page_size - 1) & ~(page_size - 1));
    const int start = next_hint.load(std::memory_order_relaxed);
    for (int k = 0; k < kEntries; ++k) {
        const int i = (start + k) % kEntries;
        Entry& e = table[i];
        uint32_t free = 0;
        if (!e.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
        e.begin.store(begin, std::memory_order_relaxed);
        e.end.store(end, std::memory_order_relaxed);
        e.damaged.store(0, std::memory_order_relaxed);
        int top = high_water.load(std::memory_order_relaxed);
        while (top < i + 1 &&
               !high_water.compare_exchange_weak(top, i + 1, std::memory_order_relaxed)) {
        }
        // Release: the handler that sees the entry live sees its bounds.
        e.state.store(2, std::memory_order_release);
        next_hint.store((i + 1) % kEntries, std::memory_order_relaxed);
        return i;
    }
    return -1;
}

void unregister_mapping(int entry) {
    if (entry < 0 || entry >= kEntries) return;
    // Release: the entry's last use comes before its reuse by a registration.
    table[entry].state.store(0, std::memory_order_release);
}

bool damaged(int entry) {
    if (entry < 0 || entry >= kEntries) return false;
    // Keeps the compiler from moving the caller's region accesses below the
    // test: a fault they raise must have run the handler before the flag is
    // read (the handler runs in the faulting thread).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: pairs with the handler's release store (a fault in another
    // thread, through a view of the same mapping).
    return table[entry].damaged.load(std::memory_order_acquire) != 0;
}

uint64_t repaired_faults() { return repaired.load(std::memory_order_relaxed); }

}  // namespace zelk::fault_guard
