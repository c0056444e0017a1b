/*
 * Reads the kind, the pixel size and signs of damage from a picture's bytes without making pixels.
 * pictureHeader tries one reader per format, pictureIntact recomputes the checksum of a PNG
 * header, and jpegScanShort gathers frame and tables from the JPEG segments and then follows the
 * Huffman codes of the first scan. All three look at the bytes through Reader and turn its PastEnd
 * into their own answer, because they are noexcept and an escaping exception would end the
 * program. Reader and the Huffman tables only view the bytes, which must stay alive and unchanged
 * during a call.
 */
#include "media/picture_size.h"

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

namespace doz {

namespace {

// Thrown by the reader on a read past the end; caught by the public functions, never leaves them.
struct PastEnd {};

// The one way these checks look at the bytes: every read is bounds-checked and a read outside
// them throws PastEnd. Positions are 64-bit so that sums of lengths read from the file cannot wrap.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : _bytes(bytes) {}

    qint64 size() const { return _bytes.size(); }
    bool has(qint64 i) const { return i >= 0 && i < size(); }
    quint32 at(qint64 i) const
    {
        if (!has(i))
            throw PastEnd{};
        // The cast matters where char is signed: without it the byte FF would widen to FFFFFFFF
        // instead of 255.
        return quint8(_bytes.at(i));
    }
    QByteArrayView slice(qint64 i, qint64 n) const
    {
        // n is compared with what is left after i, so no sum is formed that could overflow. An
        // empty slice exactly at the end is allowed.
        if (i < 0 || n < 0 || i > size() || n > size() - i)
            throw PastEnd{};
        return _bytes.sliced(i, n);
    }
    // The be readers take the high byte first, the le readers the low byte: 01 2C is 300 for be16
    // and 11265 for le16.
    quint32 be16(qint64 i) const { return at(i) << 8 | at(i + 1); }
    quint32 be32(qint64 i) const { return be16(i) << 16 | be16(i + 2); }
    quint32 le16(qint64 i) const { return at(i) | at(i + 1) << 8; }
    quint32 le24(qint64 i) const { return le16(i) | at(i + 2) << 16; }
    quint32 le32(qint64 i) const { return le24(i) | at(i + 3) << 24; }

private:
    QByteArrayView _bytes;
};

// True when the bytes hold the prefix at the offset; false when they are too short for it.
bool _starts(const Reader &r, QByteArrayView prefix, qint64 offset = 0)
{
    if (offset < 0 || offset > r.size() || prefix.size() > r.size() - offset)
        return false;
    return r.slice(offset, prefix.size()) == prefix;
}

constexpr char pngSignature[] = "\x89PNG\r\n\x1a\n";

PictureHeader header(const char *kind, quint32 width, quint32 height)
{
    return {QLatin1StringView(kind), width, height};
}

std::optional<PictureHeader> _png(const Reader &r)
{
    // A PNG has 8 signature bytes, then a chunk's 4-byte length and its type at 12. The header
    // chunk comes first, so width and height lie at 16 and 20.
    if (!_starts(r, QByteArrayView(pngSignature, 8)) || !_starts(r, "IHDR", 12))
        return std::nullopt;
    return header("png", r.be32(16), r.be32(20));
}

std::optional<PictureHeader> _gif(const Reader &r)
{
    if (!_starts(r, "GIF87a") && !_starts(r, "GIF89a"))
        return std::nullopt;
    return header("gif", r.le16(6), r.le16(8));
}

std::optional<PictureHeader> _webp(const Reader &r)
{
    if (!_starts(r, "RIFF") || !_starts(r, "WEBP", 8))
        return std::nullopt;
    if (_starts(r, "VP8X", 12)) {
        if (r.size() < 30)
            return std::nullopt;
        // The canvas size is stored less one in two 24-bit fields, at 24 to 26 and 27 to 29, which
        // is why 30 bytes are needed.
        return header("webp", 1 + r.le24(24), 1 + r.le24(27));
    }
    if (_starts(r, "VP8L", 12)) {
        if (r.at(20) != 0x2F)
            return std::nullopt;
        const quint32 n = r.le32(21);
        // Two 14-bit fields, each less one, are packed from the lowest bit up: n = 3260575 holds
        // 159 and 199, so the picture is 160 by 200.
        return header("webp", (n & 0x3FFF) + 1, ((n >> 14) & 0x3FFF) + 1);
    }
    if (_starts(r, "VP8 ", 12)) {
        if (r.at(23) != 0x9D || r.at(24) != 0x01 || r.at(25) != 0x2A)
            return std::nullopt;
        // The two top bits of each field are a scaling hint and not part of the size.
        return header("webp", r.le16(26) & 0x3FFF, r.le16(28) & 0x3FFF);
    }
    return std::nullopt;
}

std::optional<PictureHeader> _jpeg(const Reader &r)
{
    if (!_starts(r, "\xFF\xD8"))
        return std::nullopt;
    qint64 i = 2;
    for (;;) {
        if (r.at(i) != 0xFF)
            return std::nullopt;
        // A marker may be preceded by any number of FF fill bytes; the marker code is the first
        // byte that is not FF.
        while (r.at(i) == 0xFF)
            ++i;
        const quint32 m = r.at(i);
        ++i;
        // C0 to CF are frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning). i stands on the segment length here: two bytes of length and one of
        // precision come before the height at i + 3 and the width at i + 5.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return header("jpeg", r.be16(i + 5), r.be16(i + 3));
        if (m == 0xD9 || m == 0xDA)
            return std::nullopt;
        // These markers stand alone, without a length, so the next marker follows at once.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;
        // The length counts its own two bytes, so the sum lands on the next marker. A length of 0
        // or 1 cannot hang the loop: the next byte looked at is then not FF and ends it.
        i += r.be16(i);
    }
}

// AVIF keeps its size in "ispe" properties deep inside the "meta" box; rather than walk the boxes,
// the first MiB is searched for them and the largest wins (a grid's thumbnail or tile comes first).
constexpr qint64 avifSearchLimit = 1'048'576;

std::optional<PictureHeader> _avif(const Reader &r)
{
    if (!_starts(r, "ftyp", 4))
        return std::nullopt;
    // The box length is forced into 8 to the file size. A length of 32 gives 24 bytes to search
    // for brands; a length below 8 gives none, and the file is not taken for AVIF.
    const qint64 brandsEnd = qBound<qint64>(8, r.be32(0), r.size());
    const QByteArrayView brands = r.slice(8, brandsEnd - 8);
    if (!brands.contains(QByteArrayView("avif")) && !brands.contains(QByteArrayView("avis")))
        return std::nullopt;
    std::optional<PictureHeader> best;
    const qint64 limit = qMin(r.size(), avifSearchLimit);
    // A match needs 16 bytes: the type, 4 bytes of version and flags, the width and the height.
    for (qint64 i = 4; i + 16 <= limit; ++i) {
        if (r.at(i) != 'i' || !_starts(r, "ispe", i))
            continue;
        const quint32 width = r.be32(i + 8);
        const quint32 height = r.be32(i + 12);
        // The areas are compared in 64 bits, since 65536 by 65536 would wrap to 0 in 32. Of equal
        // areas the first stays.
        if (!best || quint64(width) * height > quint64(best->width) * best->height)
            best = header("avif", width, height);
    }
    return best;
}

// One Huffman table of the scan check. The values stay a view into the file's own bytes, so a
// table costs no allocation; the three arrays are indexed by code length 1...16.
struct Huffman {
    bool present = false;
    QByteArrayView values;
    // For each length: the lowest code, the highest code, and the index in values that belongs to
    // the lowest. largest is -1 for a length without codes, so that no code read can match there.
    std::array<qint32, 17> smallest{};
    std::array<qint32, 17> largest{};
    std::array<qint32, 17> first{};
};

// Reads the coded data bit by bit. Stuffed FF 00 pairs give FF; any other FF (a marker) and the
// end of the bytes stop the data with -1, which the scan check reads as the data breaking off.
class Bits {
public:
    Bits(const Reader &r, qint64 position) : _r(r), _position(position) {}

    int bit()
    {
        // _left counts the unread bits of _byte. When the data stops, _position is not moved, so
        // further calls return -1 too and restart can find its marker there.
        if (_left == 0) {
            if (!_r.has(_position))
                return -1;
            _byte = _r.at(_position);
            if (_byte == 0xFF) {
                if (!_r.has(_position + 1) || _r.at(_position + 1) != 0x00)
                    return -1;
                _position += 2;
            } else {
                _position += 1;
            }
            _left = 8;
        }
        --_left;
        return int(_byte >> _left) & 1;
    }

    int decode(const Huffman &table)
    {
        qint32 code = 0;
        for (int length = 1; length <= 16; ++length) {
            const int b = bit();
            if (b < 0)
                return -1;
            code = code * 2 + b;
            // The code grows by one bit per round until it fits its length; its distance from the
            // smallest code of that length is then its distance from first in values.
            if (code <= table.largest[length]) {
                const qint64 index = qint64(table.first[length]) + code - table.smallest[length];
                if (index < 0 || index >= table.values.size())
                    return -1;
                return quint8(table.values.at(index));
            }
        }
        return -1;
    }

    // Steps over the restart marker that is due at the current byte boundary.
    bool restart()
    {
        // The unread bits of the current byte are padding before the marker; dropping them also
        // makes bit load a new byte afterwards.
        _left = 0;
        while (_r.has(_position + 1) && _r.at(_position) == 0xFF && _r.at(_position + 1) == 0xFF)
            ++_position;
        if (!_r.has(_position + 1))
            return false;
        const quint32 m = _r.at(_position + 1);
        // Any of the eight restart markers is accepted, whatever its place in their cycle.
        if (_r.at(_position) == 0xFF && m >= 0xD0 && m <= 0xD7) {
            _position += 2;
            return true;
        }
        return false;
    }

    // Reads n bits; false when the data stops first.
    bool skip(int n)
    {
        for (int k = 0; k < n; ++k) {
            if (bit() < 0)
                return false;
        }
        return true;
    }

private:
    const Reader &_r;
    qint64 _position;
    quint32 _byte = 0;
    int _left = 0;
};

struct Sampling {
    bool present = false;
    quint32 h = 0;
    quint32 v = 0;
};

// The frame as the scan check needs it. Only tables 0...15 (DC) and 16...31 (AC) can be named by
// a scan, so tables with other class-and-id bytes are read over but not kept.
struct Frame {
    quint32 width = 0;
    quint32 height = 0;
    bool progressive = false;
    quint32 restartInterval = 0;
    std::array<Sampling, 256> components{};
    std::array<Huffman, 32> tables{};
};

// p is the first byte after the scan header's length and e the first coded byte. Reads of the
// header past the end throw and become "cannot tell"; from Bits onwards the end of the data
// arrives as -1 and gives true.
std::optional<bool> _scanShort(const Reader &r, qint64 p, qint64 e, const Frame &f)
{
    bool anyComponent = false;
    quint32 hmax = 0;
    quint32 vmax = 0;
    for (const Sampling &s : f.components) {
        if (!s.present)
            continue;
        anyComponent = true;
        hmax = qMax(hmax, s.h);
        vmax = qMax(vmax, s.v);
    }
    // Without this a zero width or height would give no units to decode and so pass for a complete
    // scan.
    if (f.width == 0 || f.height == 0 || !anyComponent)
        return std::nullopt;

    // The header holds the component count, a pair of bytes for each component, then the spectral
    // start, spectral end and approximation. With 3 components the start is at p + 7 and the
    // approximation at p + 9.
    const quint32 ns = r.at(p);
    const quint32 spectralStart = r.at(p + 1 + 2 * ns);
    const quint32 approximation = r.at(p + 3 + 2 * ns);
    // Of a progressive file only a first DC scan is examined.
    if (f.progressive && (spectralStart != 0 || approximation >= 16))
        return std::nullopt;
    if (hmax == 0 || vmax == 0)
        return std::nullopt;

    struct ScanComponent {
        const Huffman *dc = nullptr;
        const Huffman *ac = nullptr;
        quint32 blocks = 0;
    };
    std::array<ScanComponent, 256> scan{};
    Sampling single;
    for (quint32 j = 0; j < ns; ++j) {
        const quint32 c = r.at(p + 1 + 2 * j);
        const quint32 t = r.at(p + 2 + 2 * j);
        const Sampling s = f.components[c];
        // The high four bits name the DC table and the low four the AC table. AC tables sit 16
        // higher because their class bit is part of the byte readHuffmanTables uses as index.
        const Huffman &dc = f.tables[t >> 4];
        const Huffman &ac = f.tables[16 + (t & 15)];
        if (s.h == 0 || s.v == 0 || !dc.present || (!f.progressive && !ac.present))
            return std::nullopt;
        // A component alone in its scan is not interleaved, so its unit is one block whatever its
        // sampling. A null ac marks a progressive DC scan, which has no AC codes to read.
        scan[j] = {&dc, f.progressive ? nullptr : &ac, ns == 1 ? 1 : s.h * s.v};
        single = s;
    }

    const auto ceilDiv = [](quint64 a, quint64 b) { return (a + b - 1) / b; };
    quint64 mcus = 0;
    // For 100 by 50 pixels with largest factors 2 and 2, a lone component sampled 2 by 2 has 13 *
    // 7 = 91 blocks and one sampled 1 by 1 has 7 * 4 = 28. Interleaved, the same picture has 7 * 4
    // = 28 units of 16 by 16 pixels.
    if (ns == 1) {
        mcus = ceilDiv(ceilDiv(quint64(f.width) * single.h, hmax), 8)
               * ceilDiv(ceilDiv(quint64(f.height) * single.v, vmax), 8);
    } else {
        mcus = ceilDiv(f.width, 8 * quint64(hmax)) * ceilDiv(f.height, 8 * quint64(vmax));
    }

    Bits bits(r, e);
    for (quint64 j = 0; j < mcus; ++j) {
        // With an interval of 4 a marker is due before units 4, 8 and so on, but not before the
        // first.
        if (f.restartInterval > 0 && j > 0 && j % f.restartInterval == 0 && !bits.restart())
            return true;
        for (quint32 k = 0; k < ns; ++k) {
            const ScanComponent &sc = scan[k];
            for (quint32 b = 0; b < sc.blocks; ++b) {
                // The DC symbol is the number of extra bits that follow. Their value does not
                // matter here, only that they exist.
                const int s = bits.decode(*sc.dc);
                if (s < 0 || s > 11 || !bits.skip(s))
                    return true;
                if (!sc.ac)
                    continue;
                // The AC symbol holds a run of zeros in its high four bits and a bit count in its
                // low four: 0x23 skips 3 bits and moves on 3 coefficients. 0xF0 stands for 16
                // zeros, and any other symbol with size 0 ends the block.
                for (int coefficient = 1; coefficient < 64;) {
                    const int rs = bits.decode(*sc.ac);
                    if (rs < 0)
                        return true;
                    const int size = rs & 15;
                    const int run = rs >> 4;
                    if (size == 0) {
                        if (run != 15)
                            break;
                        coefficient += 16;
                        continue;
                    }
                    if (size > 10 || !bits.skip(size))
                        return true;
                    coefficient += run + 1;
                }
            }
        }
    }
    return false;
}

void readHuffmanTables(const Reader &r, qint64 p, qint64 e, Frame &f)
{
    // One segment may hold several tables, each with a class-and-id byte, 16 counts and then the
    // values, so the next begins 17 + total bytes further on.
    for (qint64 q = p; q < e;) {
        const quint32 t = r.at(q);
        std::array<quint32, 17> count{};
        qint64 total = 0;
        for (int length = 1; length <= 16; ++length) {
            count[length] = r.at(q + length);
            total += count[length];
        }
        Huffman table;
        table.present = true;
        table.values = r.slice(q + 17, total);
        qint32 code = 0;
        qint32 k = 0;
        // Codes of one length are consecutive, and the next length starts at the doubled
        // successor. With two codes of length 2 and one of length 3, the codes are 00, 01 and 100:
        // for length 3 smallest and largest are 4 and first is 2, so 100 gives the third value.
        for (int length = 1; length <= 16; ++length) {
            const qint32 n = qint32(count[length]);
            table.smallest[length] = code;
            table.first[length] = k;
            table.largest[length] = n > 0 ? code + n - 1 : -1;
            k += n;
            code = (code + n) * 2;
        }
        // A table defined again replaces the earlier one, so the scan uses the latest definition
        // before it.
        if (t < f.tables.size())
            f.tables[t] = table;
        q += 17 + total;
    }
}

std::optional<bool> _jpegScanShort(const Reader &r)
{
    if (!_starts(r, "\xFF\xD8"))
        return std::nullopt;
    Frame f;
    qint64 i = 2;
    while (i + 4 <= r.size()) {
        if (r.at(i) != 0xFF)
            return std::nullopt;
        const quint32 m = r.at(i + 1);
        if (m == 0xFF) {
            i += 1;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (m == 0xD9)
            return std::nullopt;
        const qint64 p = i + 4;
        // e is the start of the next segment, as the length counts its own two bytes. Refusing e <
        // p rejects lengths below 2 and makes each round move forward.
        const qint64 e = i + 2 + r.be16(i + 2);
        if (e > r.size() || e < p)
            return std::nullopt;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (r.at(p) != 8)
                return std::nullopt;
            f.progressive = m == 0xC2;
            f.height = r.be16(p + 1);
            f.width = r.be16(p + 3);
            const quint32 n = r.at(p + 5);
            for (quint32 k = 0; k < n; ++k) {
                // Each component takes three bytes: its id, its sampling and a quantisation table.
                // Sampling 0x22 means 2 across and 2 down. Entries are stored by id because the
                // scan header refers to components by it.
                const qint64 at = p + 6 + 3 * qint64(k);
                const quint32 sampling = r.at(at + 1);
                f.components[r.at(at)] = {true, sampling >> 4, sampling & 15};
            }
        } else if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCF)) {
            // Lossless, differential and arithmetic coding are not checked.
            return std::nullopt;
        } else if (m == 0xC4) {
            readHuffmanTables(r, p, e, f);
        } else if (m == 0xDA) {
            return _scanShort(r, p, e, f);
        } else if (m == 0xDD) {
            f.restartInterval = r.be16(p);
        }
        i = e;
    }
    return std::nullopt;
}

} // namespace

quint32 _crc32(QByteArrayView bytes) noexcept
{
    // Starting from all ones and inverting at the end are part of this CRC: the text "123456789"
    // gives CBF43926, and empty input gives 0.
    quint32 crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

std::optional<PictureHeader> pictureHeader(QByteArrayView bytes) noexcept
{
    const Reader r(bytes);
    try {
        // A reader goes past the bounded prefix tests only once its own signature has matched, so
        // a PastEnd may end the whole search.
        for (const auto read : {_png, _gif, _webp, _jpeg, _avif}) {
            if (auto found = read(r))
                return found;
        }
    } catch (const PastEnd &) {
    }
    return std::nullopt;
}

bool pictureIntact(QByteArrayView bytes) noexcept
{
    const Reader r(bytes);
    try {
        if (!_starts(r, QByteArrayView(pngSignature, 8)) || !_starts(r, "IHDR", 12) || r.size() <= 32)
            return true;
        // The checksum covers the 4 type bytes and 13 data bytes from 12 to 28, and is stored at
        // 29 to 32. Hence the test above for more than 32 bytes.
        return _crc32(r.slice(12, 17)) == r.be32(29);
    } catch (const PastEnd &) {
        return true;
    }
}

std::optional<bool> jpegScanShort(QByteArrayView bytes) noexcept
{
    const Reader r(bytes);
    try {
        return _jpegScanShort(r);
    } catch (const PastEnd &) {
        return std::nullopt;
    }
}

} // namespace doz
