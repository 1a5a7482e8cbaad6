// Survival of region accesses when another process shrinks the object.
//
// A shared mapping says nothing about the object's size later on: once
// another process truncates the object, every access to a page past its new
// end raises SIGBUS, which would kill the process in the middle of any call.
// Each mapping of a region is therefore registered here, and one SIGBUS
// handler, installed the first time a region is mapped, repairs faults that
// lie inside a registered mapping:
//
//   - it maps private anonymous memory (zeros) with MAP_FIXED over the
//     mapping from the faulting page to its end, and raises the mapping's
//     "damaged" flag; the faulting instruction then runs again on ordinary
//     memory and the code goes on without noticing;
//   - the role checks the flag after each call that touched the region and,
//     when it is raised, fails the call (None, False, an empty report) and
//     detaches.
//
// Every other SIGBUS goes to the disposition that was there before (Python's
// faulthandler, a handler of the application, or the default action, which
// ends the process as if nothing had been installed).
//
// Why repair in place instead of jumping out (sigsetjmp / siglongjmp): a jump
// out of C++ code skips destructors and may leave the allocator or a
// container half updated, so every guarded section would have to be free of
// allocation and of objects with destructors; the reads of a frame, the
// directory walk and the control drain all fill vectors as they go.  With the
// repair, no code is interrupted: what was read after the fault is zeros (or
// stale), and the call is thrown away as a whole by the damaged check.  Past
// the first missing page every page is missing too (an object's size is one
// boundary), so one repair covers all further faults of the mapping.
//
// The registry is a fixed array of atomics, read by the handler without
// locks or allocation.  A mapping is registered before any access and
// unregistered before it is unmapped; an access to a mapping always happens
// under a reference that keeps it mapped, so the handler never repairs an
// address range that has been handed to someone else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::fault_guard {

// Installs the handler (once per process; later calls do nothing).  A
// handler installed afterwards by someone else comes first for every SIGBUS;
// region faults then reach this one only if that handler passes them on.
void install();

// Registers [base, base + size); returns the entry, or -1 when the registry
// is full (the mapping then works unguarded, as without this file).
int register_mapping(const void* base, size_t size);
// Forgets an entry before its mapping is unmapped; -1 is ignored.
void unregister_mapping(int entry);
// Whether a fault inside the entry's mapping was repaired since it was
// registered.  False for -1.
bool damaged(int entry);

// How many faults have been repaired in this process (for tests and tools).
uint64_t repaired_faults();

}  // namespace zelk::fault_guard
