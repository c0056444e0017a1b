// The picture checks against files written by QImage, which lives on the view side.
#include "media/picture_fixtures.h"
#include "media/picture_size.h"

#include <QBuffer>
#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QImage>
#include <QRgb>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace doz;
using namespace doz::test;

namespace {

// The helpers here paint pictures with QImage, encode them to PNG or JPEG in memory, and hand the
// bytes to the header, integrity and damage checks of the media code. The pixels come from a fixed
// seed, so each run paints the same pictures before encoding. The PNG tests also walk the chunks
// themselves, to compare the CRC function with the values the encoder wrote.
QImage picture(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_ARGB32);
    quint32 noise = 777;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The unsigned product wraps modulo 2^32, which is well defined; the top byte then
            // serves as the blue value.
            noise = noise * 1103515245 + 12345;
            // Red and green are ramps that stay below 255: at width 40 the last column gives 39 *
            // 255 / 40 = 248. Alpha runs from 128 to 255 and starts again every 128 columns.
            image.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, int(noise >> 24), 128 + x % 128));
        }
    }
    return image.convertToFormat(format);
}

QByteArray written(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return bytes;
}

// Reads four bytes, highest first. The cast to quint8 comes before the widening because char may
// be signed, and a byte such as 0xFF would otherwise fill the upper bits. The caller makes sure
// that i + 3 is inside the array.
quint32 be32At(const QByteArray &bytes, qsizetype i)
{
    return quint32(quint8(bytes[i])) << 24 | quint32(quint8(bytes[i + 1])) << 16 | quint32(quint8(bytes[i + 2])) << 8
           | quint32(quint8(bytes[i + 3]));
}

std::vector<QImage> pngPictures()
{
    return {picture(1, 1, QImage::Format_RGB32),         picture(640, 3, QImage::Format_ARGB32),
            picture(33, 200, QImage::Format_Grayscale8), picture(50, 40, QImage::Format_Indexed8),
            picture(17, 5, QImage::Format_Mono),         picture(300, 301, QImage::Format_RGB888)};
}

} // namespace

TEST(PictureImages, PngHeaderGivesTheSizeAndEveryChunkCrcAgrees)
{
    for (const QImage &image : pngPictures()) {
        const QByteArray png = written(image, "PNG");
        EXPECT_EQ(pictureHeader(png), (PictureHeader{"png", quint32(image.width()), quint32(image.height())}));
        EXPECT_TRUE(pictureIntact(png));
        int chunks = 0;
        // Chunks begin after the 8-byte signature. Each one takes 12 bytes besides its data: 4 for
        // the length, 4 for the type and 4 for the CRC.
        for (qsizetype i = 8; i + 12 <= png.size(); ++chunks) {
            const qsizetype length = be32At(png, i);
            // Has to stop the test here, since a length that is too large would make the slice
            // below run past the end.
            ASSERT_LE(i + 12 + length, png.size());
            // The CRC covers the type and the data but not the length field, hence the start at i
            // + 4 and the 4 + length bytes.
            EXPECT_EQ(_crc32(QByteArrayView(png).sliced(i + 4, 4 + length)), be32At(png, i + 8 + length))
                << png.sliced(i + 4, 4).data();
            i += 12 + length;
        }
        // A PNG needs at least IHDR, one IDAT and IEND.
        EXPECT_GE(chunks, 3);
    }
}

TEST(PictureImages, PngWithOneHeaderByteChangedIsNotIntact)
{
    const QByteArray png = written(picture(40, 30, QImage::Format_RGB32), "PNG");
    // Bytes 16 to 28 are the 13 data bytes of IHDR, after the signature (8), the length (4) and
    // the type (4). One flipped bit there no longer fits the stored CRC, even where the new value
    // would be a legal one.
    for (qsizetype i = 16; i < 29; ++i) {
        QByteArray damaged = png;
        damaged[i] = char(damaged[i] ^ 0x01);
        EXPECT_FALSE(pictureIntact(damaged)) << "byte " << i;
    }
}

TEST(PictureImages, JpegSizeAndCutsOfItsCodedData)
{
    for (const int quality : {50, 95}) {
        const QImage image = picture(120, 90, QImage::Format_RGB32);
        const QByteArray jpeg = written(image, "JPEG", quality);
        EXPECT_EQ(pictureHeader(jpeg), (PictureHeader{"jpeg", 120, 90}));
        EXPECT_TRUE(pictureIntact(jpeg));
        expectCutsTold(jpeg);
    }
    expectCutsTold(written(picture(64, 64, QImage::Format_Grayscale8), "JPEG", 80));
}

TEST(PictureImages, DamagedAndCutFilesNeverReadOutside)
{
    for (const QImage &image : pngPictures()) {
        // Leaves out the 300 by 301 picture (90,300 pixels); the next largest, 33 by 200, has
        // 6,600 and stays in.
        if (image.width() * image.height() < 20000)
            runDamaged(written(image, "PNG"));
    }
    runDamaged(written(picture(48, 32, QImage::Format_RGB32), "JPEG", 90));
}
