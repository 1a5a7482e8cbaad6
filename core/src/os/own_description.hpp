// A description of its own for an object already open: what a lock that only
// this holder may keep alive is taken on.  Open-file-description locks live as
// long as any descriptor of their description, so a lock taken on a
// descriptor that is also used for other things (or copied into a child)
// would outlive its holder's intent.
#pragma once

#include <string>

namespace zelk {

// A new open file description of the object of `fd`, read-write and
// close-on-exec: through /proc, or by `object_name` where /proc is not
// mounted (kept only when the name still leads to the same object).  -1, with
// errno set, when neither works.
int open_own_description(int fd, const std::string& object_name);

}  // namespace zelk
