#include "os/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelk {

namespace {

std::atomic<uint32_t> cached_pid{0};

void refresh_pid() { cached_pid.store(uint32_t(::getpid()), std::memory_order_relaxed); }

struct ForkWatch {
    ForkWatch() {
        refresh_pid();
        ::pthread_atfork(nullptr, nullptr, &refresh_pid);
    }
};

}  // namespace

uint32_t current_pid() {
    static const ForkWatch watch;  // registered before any Client can exist
    // Relaxed: only this process stores it, in the child right after fork().
    return cached_pid.load(std::memory_order_relaxed);
}

bool process_alive(uint32_t pid) {
    if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
    // A zombie still has a pid but will never run again.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return true;  // no procfs: trust kill()
    char line[512] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* paren = std::strrchr(line, ')');  // the name may itself hold ')'
    return n == 0 || paren == nullptr || paren[1] == '\0' || paren[2] != 'Z';
}

}  // namespace zelk
