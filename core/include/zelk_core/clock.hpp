// Clock readings and the identifiers made from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

namespace zelk {

// The steady (monotonic) clock in nanoseconds: the unit of every heartbeat.
inline uint64_t steady_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// The wall clock in nanoseconds since the Unix epoch.
inline uint64_t wall_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// An identifier that differs between creations and between consumers:
// ((H xor A) * golden ratio) xor clock, with H the hash of the calling
// thread's identifier and A the address of the stack variable holding it.
inline uint64_t make_identifier(uint64_t clock_reading) {
    const std::thread::id thread = std::this_thread::get_id();
    const uint64_t h = std::hash<std::thread::id>{}(thread);
    const uint64_t a = reinterpret_cast<uintptr_t>(&thread);
    return ((h ^ a) * 0x9E3779B97F4A7C15ULL) ^ clock_reading;
}

}  // namespace zelk
