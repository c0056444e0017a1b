// The views' picture cache: decoded at the asked width, bounded by decoded bytes with the least
// recently used picture out first, dropped pictures and failed ones loaded again on the next ask.

#include "api/api.h"
#include "files/picture_cache.h"
#include "files/ui/picture_decode.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>

#include <memory>

namespace doz::test {
namespace {

class PictureDecodeTest : public ::testing::Test {
protected:
    PictureProvider provider(const QString &id, int width = 320)
    {
        return {{api.fileUrl(id), api.imageHeaders(), width}, &api};
    }
    // Asks and waits until the picture is ready or failed.
    std::shared_ptr<DecodedPicture> load(const QString &id, int width = 320)
    {
        auto picture = decoder.fileImage(provider(id, width));
        EXPECT_TRUE(spinUntil([&] { return picture->phase() != DecodedPicture::Phase::loading; })) << id.toStdString();
        return picture;
    }

    StandIn server;
    StandInFiles files{server};
    Api api{QUrl(server.origin())};
    PictureCache bytes;
    PictureDecoder decoder{bytes};
};

TEST_F(PictureDecodeTest, SixHundredThumbnailsStayWithinTheBoundOldestOutFirst)
{
    const QByteArray png = pngBytes(480, 360, 0x3366cc);
    for (int i = 0; i < 600; ++i)
        files.add(QString::number(i), png);
    std::shared_ptr<DecodedPicture> first = load("0");
    ASSERT_EQ(first->phase(), DecodedPicture::Phase::ready);
    EXPECT_EQ(first->image().size(), QSize(320, 240)); // height by the aspect ratio
    for (int i = 1; i < 600; ++i) {
        if (i % 50 == 0)
            load("0"); // kept in use: never the oldest
        ASSERT_EQ(load(QString::number(i))->phase(), DecodedPicture::Phase::ready);
        ASSERT_LE(decoder.bytesHeld(), PictureDecoder::kMaxBytes);
    }
    const qint64 each = first->image().sizeInBytes();
    EXPECT_EQ(decoder.count(), int(PictureDecoder::kMaxBytes / each));
    EXPECT_TRUE(decoder.holds(provider("0").key));
    EXPECT_TRUE(decoder.holds(provider("599").key));
    EXPECT_FALSE(decoder.holds(provider("1").key));
    EXPECT_FALSE(decoder.holds(provider(QString::number(599 - decoder.count())).key));
    EXPECT_TRUE(decoder.holds(provider(QString::number(601 - decoder.count())).key));

    // A dropped picture loads again on the next ask; a kept one does not.
    const quint64 fetches = bytes.fetches();
    EXPECT_EQ(load("599")->phase(), DecodedPicture::Phase::ready);
    EXPECT_EQ(bytes.fetches(), fetches);
    EXPECT_EQ(load("1")->phase(), DecodedPicture::Phase::ready);
    EXPECT_EQ(bytes.fetches(), fetches + 1);
}

TEST_F(PictureDecodeTest, AnEvictedPictureLoadsAgain)
{
    files.add("f", pngBytes(40, 30, 0xff0000));
    const auto first = load("f");
    ASSERT_EQ(first->phase(), DecodedPicture::Phase::ready);
    EXPECT_EQ(first->image().size(), QSize(40, 30)); // never enlarged
    bytes.evict(provider("f").key);
    EXPECT_FALSE(decoder.holds(provider("f").key));
    const auto again = decoder.fileImage(provider("f"));
    EXPECT_NE(again, first);
    ASSERT_TRUE(spinUntil([&] { return again->phase() == DecodedPicture::Phase::ready; }));
    EXPECT_EQ(server.requests("GET", "/api/v1/files/f").size(), 2);
}

TEST_F(PictureDecodeTest, AFailedLoadReportsFailedAndIsRetried)
{
    files.add("f", pngBytes(40, 30, 0x00ff00));
    files.fail("f", 503);
    EXPECT_EQ(load("f")->phase(), DecodedPicture::Phase::failed);
    EXPECT_FALSE(decoder.holds(provider("f").key));
    files.fail("f", 0); // the failure ends: the route serves the file again
    EXPECT_EQ(load("f")->phase(), DecodedPicture::Phase::ready);
    EXPECT_EQ(server.requests("GET", "/api/v1/files/f").size(), 2);

    files.add("junk", QByteArray("not a picture"), "image/png");
    EXPECT_EQ(load("junk")->phase(), DecodedPicture::Phase::failed);
}

// A flat picture saved with a palette of few colours (what image tools write for it) scales to the
// full-size picture scaled, colour for colour, not to a dithered black-and-white one.
TEST_F(PictureDecodeTest, APalettePictureScaledLooksLikeTheWholeOneScaled)
{
    struct Case {
        int bitDepth;
        QList<quint32> palette;
    };
    const Case cases[] = {
        {1, {0x3366cc, 0xee8833}},
        {2, {0x3366cc, 0xee8833, 0x22aa55, 0xf4f4f4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bitDepth);
        const QString id = QStringLiteral("flat%1").arg(c.bitDepth);
        const QByteArray png = palettePngBytes(480, 360, c.bitDepth, c.palette);
        files.add(id, png, "image/png");
        const std::shared_ptr<DecodedPicture> picture = load(id, 120);
        ASSERT_EQ(picture->phase(), DecodedPicture::Phase::ready);
        const QImage whole = QImage::fromData(png);
        ASSERT_EQ(whole.pixel(0, 0), 0xff000000 | c.palette.first()); // the full-size decode is right
        const QImage expected = whole.convertToFormat(QImage::Format_RGB32)
                                    .scaled(120, 90, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage shown = picture->image().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), expected.size());
        int off = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = shown.pixel(x, y);
                const QRgb b = expected.pixel(x, y);
                if (std::abs(qRed(a) - qRed(b)) > 12 || std::abs(qGreen(a) - qGreen(b)) > 12
                    || std::abs(qBlue(a) - qBlue(b)) > 12)
                    ++off;
            }
        }
        EXPECT_EQ(off, 0);
        // Off the decoder too, as the composer's tray reads its local files.
        EXPECT_EQ(decodePictureAt(png, 120).convertToFormat(QImage::Format_RGB32), shown);
    }
}

} // namespace
} // namespace doz::test
