// Everything the package offers: the publisher (Server), the consumer
// (Client), the read-only Inspector, and the region format they share.
//
// Build against the installed package with
//   find_package(zelk_core CONFIG REQUIRED)
//   target_link_libraries(app PRIVATE zelk_core::core)
// Every name is in namespace zelk.  The first region mapped installs one
// SIGBUS handler for the process (fault_guard.hpp); faults outside region
// mappings go on to the handler that was there before.  The byte format itself is described in
// docs/region-format.md of the source tree.
#pragma once

#include "checksum.hpp"
#include "client.hpp"
#include "clock.hpp"
#include "codes.hpp"
#include "control_ring.hpp"
#include "directory.hpp"
#include "entry_lock.hpp"
#include "fault_guard.hpp"
#include "frame_format.hpp"
#include "inspector.hpp"
#include "open_error.hpp"
#include "publisher_lock.hpp"
#include "reader_table.hpp"
#include "region_format.hpp"
#include "server.hpp"
#include "shm_mapping.hpp"
#include "stream_shape.hpp"
#include "tlv.hpp"
#include "wait.hpp"
#include "wake.hpp"
