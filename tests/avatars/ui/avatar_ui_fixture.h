#pragma once

// Avatar views: the avatar tests' stand-in and assets, with empty picture caches and book, plain
// JPEG pictures of one colour each, and pixel helpers.

#include "avatars/avatar_fixture.h"

#include "appearance/doz_palette.h"
#include "avatars/avatar_book.h"
#include "avatars/ui/avatar_pictures.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

namespace doz::test {

// A square JPEG of one colour.
inline QByteArray jpeg(QRgb colour, int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 95);
    return bytes;
}

// Channels within a few steps (JPEG and antialiasing move them a little).
inline bool near(QRgb a, QRgb b, int tolerance = 6)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
           && std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

inline std::string hex(QRgb value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toStdString();
}

inline constexpr QRgb kRed = 0xFFD01010;
inline constexpr QRgb kBlue = 0xFF1030D0;
inline constexpr QRgb kGreen = 0xFF10B040;

class AvatarViewTest : public AvatarTest {
protected:
    AvatarViewTest()
    {
        AvatarPictures::instance().clear();
        AvatarBook::instance().clear();
        DozPalette::setCurrent(DozPalette::dark());
    }
    ~AvatarViewTest() override
    {
        // Loads still under way end before the stand-in goes.
        spinUntil([] { return AvatarPictures::instance().loadsRunning() == 0; }, 5000);
        AvatarPictures::instance().clear();
        AvatarBook::instance().clear();
        DozPalette::setCurrent(DozPalette::dark());
    }

    // Waits until the picture is decoded (true) or its load failed (false).
    static bool settled(const AvatarImage &image, int pixels)
    {
        AvatarPictures &pictures = AvatarPictures::instance();
        spinUntil([&] { return !pictures.loading(image, pixels); });
        return !pictures.peek(image, pixels).isNull();
    }

    QStringList pictureRequests() const
    {
        QStringList paths;
        for (const RecordedRequest &request : server.requests())
            if (request.path.startsWith("/avatars/"))
                paths << request.path;
        return paths;
    }
};

} // namespace doz::test
