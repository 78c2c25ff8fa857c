/*
 * Answers object-table lookups by binary search over index arrays of object numbers, which the
 * included data file defines along with the kObjects table. Each index must list numbers sorted by
 * one key, OID or short name or long name, or the search can miss entries. object_at turns an
 * index entry into a record, aborting on an entry outside the table, and search_index gives the
 * matching record's number or UNDEF once the range empties. Lookups by number index kObjects
 * directly, since record n sits at position n - 1.
 */
#include "crypto/obj/obj.h"

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/internal.h"

namespace qel::lc {
namespace {

#include "obj_dat.inc"

// An index entry outside the table means the built-in data is corrupt: no lookup can be trusted.
const asn1_object* object_at(std::uint16_t number) {
    if (number < 1 || number > kNumObjects) std::abort();
    return &kObjects[number - 1];
}

template <typename Compare>
int search_index(const std::uint16_t* index, std::size_t count, Compare compare) {
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        // low + (high - low) / 2 stays within range where (low + high) / 2 could overflow.
        const std::size_t middle = low + (high - low) / 2;
        const asn1_object* candidate = object_at(index[middle]);
        const int order = compare(candidate);
        if (order == 0) return candidate->nid;
        // A negative result means the probe sorts before the candidate, so the upper half is
        // dropped.
        if (order < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return nid::UNDEF;
}

int search_by_name(const std::uint16_t* index, std::size_t count, const char* name, bool long_name) {
    if (name == nullptr) return nid::UNDEF;
    return search_index(index, count, [name, long_name](const asn1_object* candidate) {
        return std::strcmp(name, long_name ? candidate->ln : candidate->sn);
    });
}

}  // namespace

int obj_compare(const asn1_object* a, const asn1_object* b) {
    if (a->length != b->length) return a->length < b->length ? -1 : 1;
    // Both lengths are 0 here, so the memcmp with possibly NULL data is never reached.
    if (a->length == 0) return 0;
    return std::memcmp(a->data, b->data, static_cast<std::size_t>(a->length));
}

int obj_to_nid(const asn1_object* obj) {
    if (obj == nullptr) return nid::UNDEF;
    // A record that already carries a number is answered without searching, even if its bytes name
    // another object.
    if (obj->nid != nid::UNDEF) return obj->nid;
    return search_index(kObjectsByOid, kNumObjectsWithOid,
                        [obj](const asn1_object* candidate) { return obj_compare(obj, candidate); });
}

int obj_cbs_to_nid(const CBS* cbs) {
    // Lengths too large for the int length field give UNDEF instead of being truncated into a
    // wrong match.
    if (cbs->len > 0x7fffffff) return nid::UNDEF;
    asn1_object probe{};
    probe.length = static_cast<int>(cbs->len);
    probe.data = cbs->data;
    return obj_to_nid(&probe);
}

int obj_short_name_to_nid(const char* short_name) {
    return search_by_name(kObjectsByShortName, kNumNamedObjects, short_name, false);
}

int obj_long_name_to_nid(const char* long_name) {
    return search_by_name(kObjectsByLongName, kNumNamedObjects, long_name, true);
}

const asn1_object* obj_find_by_nid(int nid) {
    // Gaps in the numbering are records whose number is UNDEF; they give NULL like out-of-range
    // numbers.
    if (nid < 1 || nid > kNumObjects || kObjects[nid - 1].nid == nid::UNDEF) return nullptr;
    return &kObjects[nid - 1];
}

}  // namespace qel::lc
