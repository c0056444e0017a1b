/*
 * Builds picture bytes for tests in two ways. The PNG is put together in memory, each number going
 * through one big-endian writer, while the JPEG goes through two temporary files in the caller's
 * folder and an outside encoder. Both temporary files are removed before the bytes are returned.
 */
#include "support/picture_fixtures.h"

#include "media/picture_size.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <algorithm>

namespace doz::test {

namespace {

void putBigEndian(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

} // namespace

QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    putBigEndian(chunk, width);
    putBigEndian(chunk, height);
    chunk.append(char(8)); // bit depth
    chunk.append(char(6)); // RGBA
    chunk.append(3, char(0));
    // The length counts the data alone, 4 + 4 + 1 + 1 + 3 = 13, while the CRC below also covers
    // the four type bytes.
    putBigEndian(png, 13);
    png.append(chunk);
    putBigEndian(png, _crc32(chunk));
    return png;
}

QByteArray stripJpeg(int width, int height, const QString &folder)
{
    const QString pgm = QDir(folder).filePath(QStringLiteral("strips.pgm"));
    const QString jpg = QDir(folder).filePath(QStringLiteral("strips.jpg"));
    {
        QFile file(pgm);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(QStringLiteral("P5\n%1 %2\n255\n").arg(width).arg(height).toLatin1());
        constexpr int strip = 256;
        QByteArray rows;
        // A height of 600 gives strips of 256, 256 and 88 rows, so memory stays at 256 rows at
        // most.
        for (int y0 = 0; y0 < height; y0 += strip) {
            const int count = std::min(strip, height - y0);
            rows.resize(qsizetype(width) * count);
            for (int y = 0; y < count; ++y) {
                char *row = rows.data() + qsizetype(y) * width;
                for (int x = 0; x < width; ++x)
                    row[x] = char(40 + ((x + y0 + y) / 97) % 160);
            }
            file.write(rows);
        }
    }
    // The scope above has closed the PGM, so its buffered rows are on disk before cjpeg opens it.
    QProcess cjpeg;
    cjpeg.start(QStringLiteral("cjpeg"),
                {QStringLiteral("-quality"), QStringLiteral("70"), QStringLiteral("-outfile"), jpg, pgm});
    const bool ran = cjpeg.waitForFinished(120'000) && cjpeg.exitStatus() == QProcess::NormalExit
                     && cjpeg.exitCode() == 0;
    QFile::remove(pgm);
    QFile out(jpg);
    const QByteArray bytes = ran && out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
    out.remove();
    return bytes;
}

} // namespace doz::test
