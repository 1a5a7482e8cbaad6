// The calling process as the region sees it: its pid, kept current across
// fork(), and whether some other process is still alive.
#pragma once

#include <cstdint>

namespace zelk {

// getpid() without a system call: taken once and again in every child that
// fork() makes (a pthread_atfork handler, which os.fork and multiprocessing's
// fork start method run as well).
uint32_t current_pid();

// False only when `pid` names no process or a zombie, i.e. one that can never
// write again.  A process in another pid namespace looks dead from here.
bool process_alive(uint32_t pid);

}  // namespace zelk
