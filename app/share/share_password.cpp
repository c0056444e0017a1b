#include "share/share_password.h"

#include "share/nfc_tables.h"

#include <QVarLengthArray>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace doz {

namespace {

// Hangul syllables and conjoining jamo, composed and decomposed by arithmetic.
constexpr char32_t kSBase = 0xAC00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
constexpr char32_t kTBase = 0x11A7;
constexpr char32_t kLCount = 19;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount; // 588
constexpr char32_t kSCount = kLCount * kNCount; // 11,172

// What one code point needs, packed: bits 0-7 its combining class, bit 8 set when it can be the
// second of a primary composite, bits 9-11 the length of its full decomposition (0: none) and
// bits 12 up where that decomposition starts in `expansions`.
constexpr std::uint32_t kClassMask = 0xFF;
constexpr std::uint32_t kSecond = 1u << 8;
constexpr int kLengthShift = 9;
constexpr int kOffsetShift = 12;

struct NfcData {
    std::vector<std::uint16_t> stage1 = std::vector<std::uint16_t>(0x110000 >> 8, 0);
    std::vector<std::uint32_t> stage2 = std::vector<std::uint32_t>(256, 0); // block 0: nothing known
    std::vector<char32_t> expansions;
    std::unordered_map<std::uint64_t, char32_t> compositions;

    std::uint32_t info(char32_t c) const { return c < 0x110000 ? stage2[stage1[c >> 8] * 256u + (c & 255u)] : 0; }
    std::uint32_t &slot(char32_t c)
    {
        if (stage1[c >> 8] == 0) {
            stage1[c >> 8] = std::uint16_t(stage2.size() / 256);
            stage2.resize(stage2.size() + 256, 0);
        }
        return stage2[stage1[c >> 8] * 256u + (c & 255u)];
    }
    static std::uint64_t pair(char32_t a, char32_t b) { return std::uint64_t(a) << 32 | b; }
};

std::atomic<bool> nfcBuilt{false};

// Appends the full decomposition of c through the one-level mappings.
void nfcExpand(const std::unordered_map<char32_t, const nfc_tables::Mapping *> &mappings, char32_t c,
               std::vector<char32_t> &out)
{
    const auto it = mappings.find(c);
    if (it == mappings.end()) {
        out.push_back(c);
        return;
    }
    nfcExpand(mappings, it->second->first, out);
    if (it->second->second)
        nfcExpand(mappings, it->second->second, out);
}

NfcData *makeNfcData()
{
    auto *d = new NfcData;
    std::unordered_map<char32_t, const nfc_tables::Mapping *> mappings;
    for (int i = 0; i < nfc_tables::kMappingCount; ++i)
        mappings.emplace(nfc_tables::kMappings[i].from, &nfc_tables::kMappings[i]);
    for (int i = 0; i < nfc_tables::kClassRunCount; ++i) {
        const nfc_tables::ClassRun &run = nfc_tables::kClassRuns[i];
        for (char32_t c = run.first; c <= run.last; ++c)
            d->slot(c) |= std::uint32_t(run.ccc) & kClassMask;
    }
    std::vector<char32_t> full;
    for (int i = 0; i < nfc_tables::kMappingCount; ++i) {
        const nfc_tables::Mapping &m = nfc_tables::kMappings[i];
        full.clear();
        nfcExpand(mappings, m.from, full);
        d->slot(m.from) |= std::uint32_t(full.size()) << kLengthShift
                           | std::uint32_t(d->expansions.size()) << kOffsetShift;
        d->expansions.insert(d->expansions.end(), full.begin(), full.end());
        if (m.composable) {
            d->compositions.emplace(NfcData::pair(m.first, m.second), m.from);
            d->slot(m.second) |= kSecond;
        }
    }
    nfcBuilt.store(true, std::memory_order_relaxed);
    return d;
}

const NfcData &nfcData()
{
    static const NfcData *const instance = makeNfcData(); // kept for the life of the process
    return *instance;
}

int nfcClass(std::uint32_t info)
{
    return int(info & kClassMask);
}

struct NfcPoint {
    char32_t c;
    int ccc;
};
using NfcPoints = QVarLengthArray<NfcPoint, 96>;

void nfcDecompose(const NfcData &d, char32_t c, NfcPoints &out)
{
    if (c >= kSBase && c < kSBase + kSCount) {
        const char32_t s = c - kSBase;
        out.append({kLBase + s / kNCount, 0});
        out.append({kVBase + (s % kNCount) / kTCount, 0});
        if (s % kTCount != 0)
            out.append({kTBase + s % kTCount, 0});
        return;
    }
    const std::uint32_t info = d.info(c);
    const std::uint32_t length = (info >> kLengthShift) & 7u;
    if (length == 0) {
        out.append({c, nfcClass(info)});
        return;
    }
    const char32_t *from = d.expansions.data() + (info >> kOffsetShift);
    for (std::uint32_t i = 0; i < length; ++i)
        out.append({from[i], nfcClass(d.info(from[i]))});
}

// Puts each run of non-starters in ascending class, keeping the order within a class.
void nfcCanonicalOrder(NfcPoints &points)
{
    for (qsizetype i = 1; i < points.size(); ++i) {
        const NfcPoint p = points[i];
        if (p.ccc == 0)
            continue;
        qsizetype j = i;
        while (j > 0 && points[j - 1].ccc > p.ccc) {
            points[j] = points[j - 1];
            --j;
        }
        points[j] = p;
    }
}

// The primary composite of (a, b), or 0 when there is none.
char32_t nfcCompose(const NfcData &d, char32_t a, char32_t b)
{
    if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
        return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase && b < kTBase + kTCount)
        return a + (b - kTBase);
    if (!(d.info(b) & kSecond))
        return 0;
    const auto it = d.compositions.find(NfcData::pair(a, b));
    return it == d.compositions.end() ? 0 : it->second;
}

} // namespace

bool sharePasswordTablesBuilt()
{
    return nfcBuilt.load(std::memory_order_relaxed);
}

int sharePasswordLength(const QString &password)
{
    const char16_t *units = reinterpret_cast<const char16_t *>(password.utf16());
    const qsizetype n = password.size();
    bool ascii = true;
    for (qsizetype i = 0; i < n && ascii; ++i)
        ascii = units[i] < 128;
    if (ascii)
        return int(n);

    const NfcData &d = nfcData();
    NfcPoints points;
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = units[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(units[i + 1]))
            c = QChar::surrogateToUcs4(char16_t(c), units[++i]);
        nfcDecompose(d, c, points);
    }
    nfcCanonicalOrder(points);
    if (points.isEmpty())
        return 0;

    // Composes in place: the result never runs ahead of the code point being read.
    qsizetype length = 1;
    qsizetype starter = 0;
    int lastClass = points[0].ccc;
    for (qsizetype i = 1; i < points.size(); ++i) {
        const NfcPoint p = points[i];
        const char32_t composite = nfcCompose(d, points[starter].c, p.c);
        if (composite == 0 || (lastClass != 0 && lastClass >= p.ccc)) {
            if (p.ccc == 0)
                starter = length;
            points[length++] = p;
            lastClass = p.ccc;
        } else {
            points[starter].c = composite;
        }
    }
    return int(length);
}

} // namespace doz
