#pragma once

// The folding tables of search, generated at build time from the Unicode data files (see
// tools/fold_tables.cpp). They describe Unicode 6.1, the version the message index's tokenizer
// was built from, so that search splits and levels text exactly as the index does.

#include <cstdint>

namespace doz::fold_tables {

// Inclusive ranges of word characters, sorted and disjoint, flat: start, end, start, end, …
extern const int kWordRangeCount;
extern const char32_t kWordRanges[];

// Combining marks that fold to nothing but still belong to the word they sit in.
extern const int kDroppedMarkCount;
extern const char32_t kDroppedMarks[];

// Every word character whose fold is another character, sorted by `from`.
struct FoldEntry {
    char32_t from;
    char32_t to;
};
extern const int kFoldEntryCount;
extern const FoldEntry kFoldEntries[];

// The same content as one lookup: kStage2[kStage1[c >> 8] * 256 + (c & 255)] is 0 for a word
// character that folds to itself, 1 for a separator, 2 for a dropped mark, and otherwise the low
// 16 bits of the fold, which stays in the plane of c.
extern const std::uint16_t kStage1[];
extern const std::uint16_t kStage2[];

enum : std::uint16_t { kSelf = 0, kSeparator = 1, kDropped = 2 };

// c must be below 0x110000.
inline std::uint16_t lookup(char32_t c)
{
    return kStage2[kStage1[c >> 8] * 256u + (c & 255u)];
}

} // namespace doz::fold_tables
