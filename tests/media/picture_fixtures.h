#pragma once

// Picture files for the header and integrity checks, built byte by byte or with cjpeg, and the
// walks over a JPEG that the tests cut it with. Shared by the data-side suite and the suite that
// makes its pictures with QImage.
#include "media/picture_size.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace doz::test {

inline QByteArray bytesOf(std::initializer_list<quint32> values)
{
    QByteArray out;
    for (const quint32 v : values)
        out += char(v & 0xFF);
    return out;
}

inline QByteArray be32(quint32 v)
{
    return bytesOf({v >> 24, v >> 16, v >> 8, v});
}

inline QByteArray le16(quint32 v)
{
    return bytesOf({v, v >> 8});
}

inline QByteArray le24(quint32 v)
{
    return bytesOf({v, v >> 8, v >> 16});
}

inline QByteArray le32(quint32 v)
{
    return le24(v) + char(v >> 24);
}

inline QByteArray gif(quint32 width, quint32 height)
{
    return "GIF89a" + le16(width) + le16(height) + QByteArray("\x80\x00\x00", 3) + QByteArray(6, '\0') + ";";
}

inline QByteArray riff(const QByteArray &chunk)
{
    return "RIFF" + le32(quint32(chunk.size() + 4)) + "WEBP" + chunk;
}

// An extended WebP header: 30 bytes, canvas size minus one in 24 bits.
inline QByteArray webpVp8x(quint32 width, quint32 height)
{
    return riff("VP8X" + le32(10) + QByteArray(4, '\0') + le24(width - 1) + le24(height - 1));
}

// A lossless WebP header: signature 2F, then 14 bits each of width and height minus one.
inline QByteArray webpVp8l(quint32 width, quint32 height, char signature = '\x2F')
{
    return riff("VP8L" + le32(5) + signature + le32((width - 1) | (height - 1) << 14));
}

// A lossy WebP key frame header; the top two bits of each size are the scale.
inline QByteArray webpVp8(quint32 widthField, quint32 heightField)
{
    return riff("VP8 " + le32(10) + QByteArray("\x10\x02\x00\x9D\x01\x2A", 6) + le16(widthField) + le16(heightField));
}

inline QByteArray box(const char *type, const QByteArray &payload)
{
    return be32(quint32(payload.size() + 8)) + type + payload;
}

inline QByteArray ftyp(const QByteArray &major, const QByteArray &compatible)
{
    return box("ftyp", major + be32(0) + compatible);
}

inline QByteArray ispe(quint32 width, quint32 height)
{
    return box("ispe", be32(0) + be32(width) + be32(height));
}

// A 96x64 picture with detail everywhere, so that its coded data runs to a few KiB.
inline QByteArray ppm(int width = 96, int height = 64)
{
    QByteArray out = "P6\n" + QByteArray::number(width) + " " + QByteArray::number(height) + "\n255\n";
    quint32 noise = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245 + 12345;
            out += char(x * 255 / width);
            out += char(y * 255 / height);
            out += char(noise >> 24);
        }
    }
    return out;
}

// Runs cjpeg (Debian libjpeg-turbo-progs, which scripts/install-deps installs) on a PPM.
inline QByteArray cjpeg(const QStringList &options, const QByteArray &picture = ppm())
{
    QProcess p;
    p.start(QStringLiteral("cjpeg"), options);
    if (!p.waitForStarted(10000)) {
        ADD_FAILURE() << "cjpeg is missing: scripts/install-deps installs libjpeg-turbo-progs";
        return {};
    }
    p.write(picture);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(out.startsWith("\xFF\xD8"));
    return out;
}

// Where the coded data of the n-th scan (0 first) starts and ends: it ends at the first marker
// that is neither a stuffed FF 00 nor a restart marker.
inline std::pair<qsizetype, qsizetype> scanData(const QByteArray &jpeg, int n = 0)
{
    qsizetype i = 2;
    while (i + 4 <= jpeg.size()) {
        const auto m = quint8(jpeg[i + 1]);
        const qsizetype end = i + 2 + (quint8(jpeg[i + 2]) << 8 | quint8(jpeg[i + 3]));
        if (m != 0xDA) {
            i = end;
            continue;
        }
        qsizetype k = end;
        while (k + 1 < jpeg.size()) {
            const auto next = quint8(jpeg[k + 1]);
            if (quint8(jpeg[k]) == 0xFF && next != 0x00 && (next < 0xD0 || next > 0xD7))
                break;
            ++k;
        }
        if (n == 0)
            return {end, k};
        --n;
        i = k;
    }
    ADD_FAILURE() << "no such scan";
    return {0, 0};
}

// A complete baseline JPEG decodes whole; cut anywhere in its coded data it is short; cut in its
// headers the check cannot tell.
inline void expectCutsTold(const QByteArray &jpeg)
{
    ASSERT_EQ(jpegScanShort(jpeg), std::optional<bool>(false));
    const auto [start, end] = scanData(jpeg);
    ASSERT_GT(end - start, 97 * 4);
    for (qsizetype cut = start; cut < end; cut += 97)
        EXPECT_EQ(jpegScanShort(jpeg.first(cut)), std::optional<bool>(true)) << "cut at " << cut;
    EXPECT_EQ(jpegScanShort(jpeg.first(end - 1)), std::optional<bool>(true));
    for (qsizetype cut = 0; cut < start; ++cut)
        EXPECT_EQ(jpegScanShort(jpeg.first(cut)), std::nullopt) << "cut at " << cut;
}

// Every prefix, and every single byte flipped, goes through all three checks; the sanitizer build
// turns any read outside the bytes into a failure. Big fixtures are sampled.
inline void runDamaged(const QByteArray &bytes)
{
    const qsizetype step = bytes.size() > 65536 ? bytes.size() / 13 : 1;
    const auto all = [](QByteArrayView b) {
        (void)pictureHeader(b);
        (void)pictureIntact(b);
        (void)jpegScanShort(b);
    };
    for (qsizetype n = 0; n <= bytes.size(); n += step) {
        // A copy of exactly n bytes, so that a read past them lands outside the allocation.
        const std::vector<char> prefix(bytes.cbegin(), bytes.cbegin() + n);
        all(QByteArrayView(prefix.data(), n));
    }
    QByteArray flipped = bytes;
    for (qsizetype i = 0; i < bytes.size(); i += step) {
        flipped[i] = char(~bytes[i]);
        all(flipped);
        flipped[i] = bytes[i];
    }
}

} // namespace doz::test
