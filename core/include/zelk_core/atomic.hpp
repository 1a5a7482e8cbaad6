// Atomic access to words that live in shared memory.
//
// Every field of the region that another process may read or write at the
// same time is accessed through std::atomic_ref, never through plain loads
// and stores and never by casting to std::atomic.  The helpers name the
// memory order at each call site; on x86-64 relaxed, acquire and release
// loads and stores are all plain moves, so the names cost nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace zelk {

template <class T>
inline std::atomic_ref<T> shared_word(const T& word) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    // atomic_ref<const T> only exists from C++26; the loads below never write.
    return std::atomic_ref<T>(const_cast<T&>(word));
}

template <class T>
inline T load_relaxed(const T& word) {
    return shared_word(word).load(std::memory_order_relaxed);
}

template <class T>
inline T load_acquire(const T& word) {
    return shared_word(word).load(std::memory_order_acquire);
}

template <class T>
inline void store_relaxed(T& word, std::type_identity_t<T> value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

template <class T>
inline void store_release(T& word, std::type_identity_t<T> value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

template <class T>
inline T fetch_add_seq_cst(T& word, std::type_identity_t<T> value) {
    return std::atomic_ref<T>(word).fetch_add(value, std::memory_order_seq_cst);
}

template <class T>
inline T fetch_sub_seq_cst(T& word, std::type_identity_t<T> value) {
    return std::atomic_ref<T>(word).fetch_sub(value, std::memory_order_seq_cst);
}

template <class T>
inline T exchange_seq_cst(T& word, std::type_identity_t<T> value) {
    return std::atomic_ref<T>(word).exchange(value, std::memory_order_seq_cst);
}

template <class T>
inline bool compare_exchange_seq_cst(T& word, std::type_identity_t<T> expected,
                                     std::type_identity_t<T> desired) {
    return std::atomic_ref<T>(word).compare_exchange_strong(expected, desired,
                                                            std::memory_order_seq_cst);
}

}  // namespace zelk
