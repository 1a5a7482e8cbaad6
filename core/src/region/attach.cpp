#include "region/attach.hpp"

#include <cerrno>
#include <string>
#include <zelk_core/atomic.hpp>
#include <zelk_core/shm_mapping.hpp>

namespace zelk {

HeaderFacts header_facts(const RegionHeader& h) {
    HeaderFacts f;
    f.identity = header_identity_ok(h);
    f.declared_size = header_region_size(h);
    f.slots = load_relaxed(h.slots);
    return f;
}

OpenError accept_header(const HeaderFacts& f, uint64_t object_size) {
    if (!f.identity) return OpenError::not_region;
    if (f.declared_size < kHeaderBytes || f.declared_size > kMaxRegionBytes) {
        return OpenError::bad_geometry;
    }
    if (f.slots == 0) return OpenError::no_slots;
    if (object_size < f.declared_size) return OpenError::truncated;
    return OpenError::none;
}

OpenResult attach_region(std::string_view name, ShmMapping& mapping) {
    OpenResult r;
    const auto fail = [&](OpenError error, int system_error = 0) {
        mapping.unmap();
        r.error = error;
        r.system_error = system_error;
        return r;
    };
    std::string object_name;
    if (!shm_object_name(name, object_name)) return fail(OpenError::bad_name);
    if (!mapping.open_object(object_name)) {
        const int e = errno;
        // ENXIO: something other than a regular file under the name.
        if (e == ENXIO) return fail(OpenError::not_region);
        return fail(e == ENOENT ? OpenError::missing : OpenError::no_access, e);
    }
    r.object_size = mapping.object_size();
    if (r.object_size < kHeaderBytes) return fail(OpenError::not_region);
    if (!mapping.map(kHeaderBytes)) return fail(OpenError::map_failed, errno);
    const HeaderFacts facts = header_facts(*mapping.view().header());
    r.declared_size = facts.declared_size;
    if (mapping.damaged()) return fail(OpenError::shrank);
    r.object_size = mapping.object_size();
    if (const OpenError e = accept_header(facts, r.object_size); e != OpenError::none)
        return fail(e);
    if (!mapping.map(r.declared_size)) return fail(OpenError::map_failed, errno);
    if (!header_identity_ok(*mapping.view().header())) {
        return fail(mapping.damaged() ? OpenError::shrank : OpenError::not_region);
    }
    return r;
}

}  // namespace zelk
