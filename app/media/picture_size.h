#pragma once

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace doz {

// What a picture file says about itself in its first bytes, read before anything decodes it.
struct PictureHeader {
    QString kind; // "png", "gif", "webp", "jpeg" or "avif"
    quint32 width = 0;
    quint32 height = 0;

    friend bool operator==(const PictureHeader &, const PictureHeader &) = default;
};

// The checks below take bytes from anywhere (a chosen file, a download), so every read is bounded
// and a read past the end ends the call with "cannot tell". They keep no state, allocate nothing
// that grows with the input beyond the Huffman tables of the JPEG check, and run on any thread.

// The kind and pixel size of a PNG, GIF, WebP, JPEG or AVIF file, without decoding it;
// nothing when the bytes are none of them or end too early.
std::optional<PictureHeader> pictureHeader(QByteArrayView bytes) noexcept;

// False only for a PNG whose header chunk fails its CRC; any other bytes count as intact.
bool pictureIntact(QByteArrayView bytes) noexcept;

// Walks the coded data of a JPEG's first scan without making pixels: true when the data ends or
// breaks before the picture is complete, false when the scan decodes whole, nothing when it cannot
// tell (not a JPEG, a coding it does not check, a damaged segment, no scan).
std::optional<bool> jpegScanShort(QByteArrayView bytes) noexcept;

// The CRC-32 of PNG and zlib, bit by bit; open for the tests.
quint32 _crc32(QByteArrayView bytes) noexcept;

} // namespace doz
