// One wait on several consumers, from one thread, with one timeout: for a
// program that takes frames from several regions (or several consumers of
// one) and has no thread to spare for each.
//
//   zelk::Client* clients[] = {&left, &right};
//   const zelk::WaitManyResult r = zelk::wait_for_any(clients, 50'000'000);
//   for (size_t i : r.ready) clients[i]->read_latest_frame(frame) ...
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "client.hpp"

namespace zelk {

struct WaitManyResult {
    // WaitResult::frame when `ready` is not empty; timeout, cancelled (a
    // cancel_waits() on any of the clients), interrupted (keep_waiting) or
    // detached (none of the clients is attached) otherwise.
    WaitResult result = WaitResult::timeout;
    // The indices of the clients that have a frame newer than the last one
    // they returned (Client::unread_frame()), in order.  Nothing is read: the
    // caller reads each, and a read may still refuse a frame.
    std::vector<size_t> ready;
};

// Waits until at least one of the attached clients has an unread frame, at
// most timeout_ns (WaitOptions::kForever: without limit; 0 looks once).
// Sleeps on every client's word at once, counted among each region's
// waiting consumers, in one system call (FUTEX_WAITV, Linux 5.16 and later;
// where it is missing, in slices of at most kWaitManyPollNs between looks).
// keep_waiting is called between sleeps, as in WaitOptions.  The clients
// must not be used by other threads meanwhile, except for cancel_waits().
WaitManyResult wait_for_any(std::span<Client* const> clients, uint64_t timeout_ns,
                            const std::function<bool()>& keep_waiting = {});

// The longest sleep between two looks where one system call cannot sleep on
// all the words (no FUTEX_WAITV, or more than its limit of words).
inline constexpr uint64_t kWaitManyPollNs = 1'000'000;

}  // namespace zelk
