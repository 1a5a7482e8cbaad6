// Wake-up latency of the core wait, without Python: a forked consumer sits in
// Client::wait_for_frame, the publisher stamps the steady clock into each
// 64-byte frame just before publish_frame.  Beside it, in the same run, the
// floor: a bare futex wake-up of the same forked process.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zelk_core/client.hpp>
#include <zelk_core/clock.hpp>
#include <zelk_core/server.hpp>

namespace {

constexpr int kFrames = 2000;
constexpr useconds_t kPeriodUs = 1000;

struct Shared {
    uint32_t word;              // the bare futex
    uint64_t stamp;             // clock reading before the wake-up
    uint64_t latency[kFrames];  // stamp to return, in ns, as the consumer saw it
};

void report(const char* what, std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s median %7.1f us   p99 %7.1f us\n", what, v[v.size() / 2] / 1e3,
                v[v.size() * 99 / 100] / 1e3);
}

std::vector<uint64_t> bare_futex(Shared& s) {
    std::atomic_ref<uint32_t> word(s.word);
    word.store(0);
    const pid_t child = ::fork();
    if (child == 0) {
        for (uint32_t i = 1; i <= kFrames; ++i) {
            uint32_t seen;
            while ((seen = word.load(std::memory_order_acquire)) < i)
                ::syscall(SYS_futex, &s.word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
            s.latency[i - 1] = zelk::steady_now_ns() - s.stamp;
        }
        ::_exit(0);
    }
    ::usleep(100000);
    for (uint32_t i = 1; i <= kFrames; ++i) {
        ::usleep(kPeriodUs);
        s.stamp = zelk::steady_now_ns();
        word.store(i, std::memory_order_release);
        ::syscall(SYS_futex, &s.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    ::waitpid(child, nullptr, 0);
    return {s.latency, s.latency + kFrames};
}

std::vector<uint64_t> core_wait(Shared& s, const std::string& name) {
    zelk::Server server;
    if (!server.create(zelk::ServerConfig{.name = name}, {})) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        zelk::Client client;
        if (!client.open(name)) ::_exit(1);
        zelk::FrameView frame;
        zelk::WaitOptions o;
        o.timeout_ns = 10'000'000'000;
        s.word = 0;  // frames seen; a frame missed while busy is simply not counted
        while (client.wait_for_frame(frame, o) == zelk::WaitResult::frame) {
            uint64_t stamp;
            std::memcpy(&stamp, frame.streams.at(0).data, sizeof stamp);
            s.latency[s.word++] = zelk::steady_now_ns() - stamp;
            if (frame.frame_id >= uint64_t(kFrames)) break;
        }
        ::_exit(0);
    }
    ::usleep(100000);
    char data[64] = {};
    for (int i = 0; i < kFrames; ++i) {
        ::usleep(kPeriodUs);
        zelk::FrameHandle f = server.begin_frame();
        // The stamp goes in with the append (which checksums what it copies),
        // right before publish_frame.
        const uint64_t stamp = zelk::steady_now_ns();
        std::memcpy(data, &stamp, sizeof stamp);
        server.append_stream(f, 1, data, sizeof data, 1);
        server.publish_frame(f, 0.0);
    }
    ::waitpid(child, nullptr, 0);
    ::shm_unlink(name.c_str());
    if (s.word == 0) std::abort();
    return {s.latency, s.latency + s.word};
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto& shared = *static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::printf("wake-up of another process, 64 B frames at about 1 kHz (C++, no Python)\n");
    report("bare futex wake-up (the floor)", bare_futex(shared));
    report("Client::wait_for_frame",
           core_wait(shared, "/zelk_bench_wake_" + std::to_string(::getpid())));
    return 0;
}
