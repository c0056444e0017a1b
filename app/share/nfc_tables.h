#pragma once

// The composition tables that count share-link passwords, generated at build time from the Unicode
// data files (see tools/nfc_tables.cpp). Read once, when the first password outside ASCII is counted.

namespace doz::nfc_tables {

// One canonical decomposition mapping, one level deep; second is 0 for a single code point.
// composable: the pair is a primary composite (not excluded from composition).
struct Mapping {
    char32_t from;
    char32_t first;
    char32_t second;
    bool composable;
};
// Sorted by `from`.
extern const int kMappingCount;
extern const Mapping kMappings[];

// An inclusive run of code points sharing one combining class other than 0; sorted and disjoint.
struct ClassRun {
    char32_t first;
    char32_t last;
    int ccc;
};
extern const int kClassRunCount;
extern const ClassRun kClassRuns[];

} // namespace doz::nfc_tables
