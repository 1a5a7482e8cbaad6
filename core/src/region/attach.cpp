/*
 * Brings a named region into memory in two steps: it maps the header alone, judges it, and only
 * then maps the full size the header declares. header_facts loads the fields once and
 * accept_header tests that copy, so the size tested is the size mapped even if the header changes
 * meanwhile.
 */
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

Reason accept_header(const HeaderFacts& f, uint64_t object_size) {
    if (!f.identity) return Reason::not_region;
    if (f.declared_size < kHeaderBytes || f.declared_size > kMaxRegionBytes) {
        return Reason::bad_geometry;
    }
    if (f.slots == 0) return Reason::no_slots;
    if (object_size < f.declared_size) return Reason::truncated;
    return Reason::none;
}

Failure attach_region(std::string_view name, ShmMapping& mapping) {
    Failure r;
    // Each failure leaves through here with nothing mapped. errno comes in as an argument, so it
    // is read before unmap() can change it.
    const auto fail = [&](Reason error, int system_error = 0) {
        mapping.unmap();
        r.error = error;
        r.system_error = system_error;
        return r;
    };
    std::string object_name;
    if (!shm_object_name(name, object_name)) return fail(Reason::bad_name);
    if (!mapping.open_object(object_name)) {
        const int e = errno;
        // ENXIO: something other than a regular file under the name.
        if (e == ENXIO) return fail(Reason::not_region);
        return fail(e == ENOENT ? Reason::missing : Reason::no_access, e);
    }
    r.object_size = mapping.object_size();
    if (r.object_size < kHeaderBytes) return fail(Reason::not_region);
    if (!mapping.map(kHeaderBytes)) return fail(Reason::map_failed, errno);
    const HeaderFacts facts = header_facts(*mapping.view().header());
    r.declared_size = facts.declared_size;
    if (mapping.damaged()) return fail(Reason::shrank);
    // Asked again, because the object may have been resized since it was opened.
    r.object_size = mapping.object_size();
    if (const Reason e = accept_header(facts, r.object_size); e != Reason::none) return fail(e);
    if (!mapping.map(r.declared_size)) return fail(Reason::map_failed, errno);
    // The header may have been rewritten between the two mappings, so its identity is tested once
    // more in the full one.
    if (!header_identity_ok(*mapping.view().header())) {
        return fail(mapping.damaged() ? Reason::shrank : Reason::not_region);
    }
    return r;
}

}  // namespace zelk
